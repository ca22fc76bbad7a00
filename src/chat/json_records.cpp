// A hand-written reader and writer for the two client records. The Debian JSON libraries do
// not follow the wire rules: Boost.JSON refuses a lone escaped surrogate as a syntax error
// (we read it as U+FFFD) and passes invalid UTF-8 through raw (we replace each byte), and
// none of them writes the HTML-safe escapes (\u003c, \u2028, ...) that clients expect. Both
// records are small and flat, so decoding straight into the record is also the cheapest way.

#include "chat/json_records.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace endpoint {

namespace utf8 = support::utf8;
namespace {

constexpr std::string_view kEof = "unexpected EOF";
constexpr std::array<std::string_view, 3> kKeys = {"sender", "recever", "content"};

// Unicode simple case folding onto the ASCII letters of the keys: besides A-Z only U+017F
// (long s) folds to 's' and U+212A (Kelvin sign) to 'k'. Every other code point folds to
// something that is not an ASCII letter, or to itself.
char32_t FoldToAscii(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x017F) return 's';
  if (cp == 0x212A) return 'k';
  return cp;
}

// `name` is decoded, so it is valid UTF-8; the keys are lower-case ASCII.
bool EqualFold(std::string_view name, std::string_view key) {
  for (char k : key) {
    char32_t cp = 0;
    std::size_t n = utf8::SequenceLength(name, &cp);
    if (n == 0 || FoldToAscii(cp) != static_cast<unsigned char>(k)) return false;
    name.remove_prefix(n);
  }
  return name.empty();
}

int MatchKey(std::string_view name) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (name == kKeys[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (EqualFold(name, kKeys[i])) return static_cast<int>(i);
  }
  return -1;
}

// The optional "id" of a message, matched like the three fields.
bool IsIdKey(std::string_view name) { return name == "id" || EqualFold(name, "id"); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decoded string: a view into the input when it needed no change, else its own copy.
struct Text {
  bool set = false;
  bool owned = false;
  std::string_view view;
  std::string buf;

  std::string_view value() const { return owned ? std::string_view(buf) : view; }
};

class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}

  support::Error Run(realtime::Message& msg) {
    if (!Top()) return support::Error(std::move(err_));
    if (!type_err_.empty()) return support::Error(std::move(type_err_));
    std::string* out[] = {&msg.Sender, &msg.Recever, &msg.Content};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].set) out[i]->assign(fields_[i].value());
    }
    if (id_.set) {
      msg.Id.emplace(id_.value());
    } else {
      msg.Id.reset();
    }
    return {};
  }

 private:
  bool AtEnd() const { return pos_ >= d_.size(); }

  void SkipWs() {
    while (pos_ < d_.size()) {
      char c = d_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool Eof() {
    err_ = kEof;
    return false;
  }

  // A syntax fault at the current position; `expected` says what would have been valid.
  bool Syntax(std::string_view expected) {
    if (AtEnd()) return Eof();
    static constexpr char kHex[] = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(d_[pos_]);
    err_ = "json: invalid ";
    if (c >= 0x20 && c < 0x7F) {
      err_ += "character '";
      err_ += static_cast<char>(c);
      err_ += '\'';
    } else {
      err_ += "byte 0x";
      err_ += kHex[c >> 4];
      err_ += kHex[c & 0xF];
    }
    err_ += " at offset ";
    err_ += std::to_string(pos_);
    err_ += ": expected ";
    err_ += expected;
    return false;
  }

  // Consumes `c` after optional white space, or fails.
  bool Expect(char c, std::string_view expected) {
    SkipWs();
    if (AtEnd()) return Eof();
    if (d_[pos_] != c) return Syntax(expected);
    ++pos_;
    return true;
  }

  void TypeError(std::string_view got, int field) {
    if (!type_err_.empty()) return;  // the first fault is the one reported
    if (field < 0) {
      type_err_ = "json: a Message must be an object, got ";
    } else {
      type_err_ = "json: field \"";
      type_err_ += kKeys[field];
      type_err_ += "\" must be a string, got ";
    }
    type_err_ += got;
  }

  static std::string_view KindOf(char c) {
    switch (c) {
      case '{':
        return "an object";
      case '[':
        return "an array";
      case '"':
        return "a string";
      case 't':
      case 'f':
        return "a boolean";
      default:
        return "a number";
    }
  }

  bool Top() {
    SkipWs();
    if (AtEnd()) return Eof();
    char c = d_[pos_];
    if (c == 'n') return Literal("null");
    if (c == '{') return Object();
    if (c == '"' || c == '[' || c == 't' || c == 'f' || c == '-' || IsDigit(c)) {
      if (!SkipValue()) return false;
      TypeError(KindOf(c), -1);
      return true;
    }
    return Syntax("a value");
  }

  // The record's own object: members are matched to fields, nested values are skipped.
  bool Object() {
    ++pos_;  // '{'
    SkipWs();
    if (AtEnd()) return Eof();
    if (d_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipWs();
      if (AtEnd()) return Eof();
      if (d_[pos_] != '"') return Syntax("a string for an object key");
      if (!String(&name_)) return false;
      const int field = MatchKey(name_.value());
      if (!Expect(':', "':' after an object key")) return false;
      SkipWs();
      if (AtEnd()) return Eof();
      const char c = d_[pos_];
      if (field < 0 && c == '"' && IsIdKey(name_.value())) {
        if (!String(&id_)) return false;
      } else if (field < 0) {
        // Also an "id" that is not a string: as an unknown member it always was.
        if (!SkipValue()) return false;
      } else if (c == '"') {
        if (!String(&fields_[field])) return false;
      } else if (c == 'n') {
        if (!Literal("null")) return false;
      } else {
        if (!SkipValue()) return false;
        TypeError(KindOf(c), field);
      }
      SkipWs();
      if (AtEnd()) return Eof();
      if (d_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (d_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Syntax("',' or '}' after an object member");
    }
  }

  bool Literal(std::string_view word) {
    for (char w : word) {
      if (AtEnd()) return Eof();
      if (d_[pos_] != w)
        return Syntax(word == "null"   ? "the literal null"
                      : word == "true" ? "the literal true"
                                       : "the literal false");
      ++pos_;
    }
    return true;
  }

  bool Digits() {
    if (AtEnd()) return Eof();
    if (!IsDigit(d_[pos_])) return Syntax("a digit");
    while (pos_ < d_.size() && IsDigit(d_[pos_])) ++pos_;
    return true;
  }

  bool Number() {
    if (d_[pos_] == '-') ++pos_;
    if (AtEnd()) return Eof();
    if (d_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < d_.size() && d_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < d_.size() && (d_[pos_] == 'e' || d_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < d_.size() && (d_[pos_] == '+' || d_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  // Four hex digits at pos_, or -1 when they are not there (nothing consumed).
  int PeekHex4(std::size_t at) const {
    if (at + 4 > d_.size()) return -1;
    int v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int h = support::ascii::HexDigit(d_[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  bool Hex4(int* v) {
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return Eof();
      int h = support::ascii::HexDigit(d_[pos_]);
      if (h < 0) return Syntax("a hexadecimal digit in a \\u escape");
      *v = *v * 16 + h;
      ++pos_;
    }
    return true;
  }

  // A string at pos_ (the opening quote). With `out` null it is only checked.
  bool String(Text* out) {
    ++pos_;  // '"'
    const std::size_t start = pos_;
    // Fast path: no escapes, control bytes or invalid UTF-8, so the input itself is the value.
    SkipPlain();
    if (AtEnd()) return Eof();
    if (d_[pos_] == '"') {
      if (out) {
        out->set = true;
        out->owned = false;
        out->view = d_.substr(start, pos_ - start);
      }
      ++pos_;
      return true;
    }
    std::string scratch;
    std::string& buf = out ? out->buf : scratch;
    buf.assign(d_.substr(start, pos_ - start));
    if (!RestOfString(buf)) return false;
    if (out) {
      out->set = true;
      out->owned = true;
    }
    return true;
  }

  // Moves pos_ past the bytes that stand for themselves: up to a quote, a backslash, a control
  // byte, a byte that is not valid UTF-8 or the end.
  void SkipPlain() {
    while (!AtEnd()) {
      const auto c = static_cast<unsigned char>(d_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) return;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      char32_t cp;
      std::size_t n = utf8::SequenceLength(d_.substr(pos_), &cp);
      if (n == 0) return;
      pos_ += n;
    }
  }

  // The rest of a string into `buf`, escapes decoded, through its closing quote.
  bool RestOfString(std::string& buf) {
    for (;;) {
      if (AtEnd()) return Eof();
      const auto c = static_cast<unsigned char>(d_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Syntax("a character of a string (control bytes must be escaped)");
      if (c == '\\') {
        if (!Escape(buf)) return false;
        continue;
      }
      if (c < 0x80) {
        buf += static_cast<char>(c);
        ++pos_;
        continue;
      }
      char32_t cp;
      std::size_t n = utf8::SequenceLength(d_.substr(pos_), &cp);
      if (n == 0) {
        buf += utf8::kReplacement;  // one U+FFFD for each invalid byte
        ++pos_;
      } else {
        buf.append(d_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  bool Escape(std::string& buf) {
    ++pos_;  // '\'
    if (AtEnd()) return Eof();
    const char e = d_[pos_];
    char simple = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        simple = e;
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return Syntax("an escape character (one of \"\\/bfnrtu)");
    }
    ++pos_;
    if (simple) {
      buf += simple;
      return true;
    }
    int cp = 0;
    if (!Hex4(&cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only when an escaped low surrogate follows at once.
      if (pos_ + 1 < d_.size() && d_[pos_] == '\\' && d_[pos_ + 1] == 'u') {
        int lo = PeekHex4(pos_ + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          pos_ += 6;
          utf8::Append(0x10000 + ((char32_t(cp) - 0xD800) << 10) + (char32_t(lo) - 0xDC00), buf);
          return true;
        }
      }
      buf += utf8::kReplacement;
      return true;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      buf += utf8::kReplacement;
      return true;
    }
    utf8::Append(static_cast<char32_t>(cp), buf);
    return true;
  }

  // Checks one value of any kind without keeping it. Iterative, with the open containers on a
  // heap stack, so deep nesting cannot exhaust the call stack.
  bool SkipValue() {
    std::string open;  // '{' or '[' for each container under way
    for (;;) {
      // A value starts here.
      SkipWs();
      if (AtEnd()) return Eof();
      const char c = d_[pos_];
      bool done = true;  // a whole value was consumed
      if (c == '{' || c == '[') {
        ++pos_;
        SkipWs();
        if (AtEnd()) return Eof();
        const char close = c == '{' ? '}' : ']';
        if (d_[pos_] == close) {
          ++pos_;
        } else {
          open += c;
          if (c == '{' && !Key()) return false;
          done = false;
        }
      } else if (c == '"') {
        if (!String(nullptr)) return false;
      } else if (c == 't') {
        if (!Literal("true")) return false;
      } else if (c == 'f') {
        if (!Literal("false")) return false;
      } else if (c == 'n') {
        if (!Literal("null")) return false;
      } else if (c == '-' || IsDigit(c)) {
        if (!Number()) return false;
      } else {
        return Syntax("a value");
      }
      if (!done) continue;
      // After a value: close containers until one wants another element.
      for (;;) {
        if (open.empty()) return true;
        SkipWs();
        if (AtEnd()) return Eof();
        const char n = d_[pos_];
        if (n == ',') {
          ++pos_;
          if (open.back() == '{' && !Key()) return false;
          break;
        }
        if (n == (open.back() == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          continue;
        }
        return Syntax(open.back() == '{' ? "',' or '}' after an object member"
                                         : "',' or ']' after an array element");
      }
    }
  }

  // An object key and its colon, inside a skipped object.
  bool Key() {
    SkipWs();
    if (AtEnd()) return Eof();
    if (d_[pos_] != '"') return Syntax("a string for an object key");
    if (!String(nullptr)) return false;
    return Expect(':', "':' after an object key");
  }

  std::string_view d_;
  std::size_t pos_ = 0;
  std::string err_;
  std::string type_err_;
  std::array<Text, 3> fields_;
  Text id_;
  Text name_;
};

constexpr std::array<bool, 128> MakeEscapeTable() {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 128> kNeedsEscape = MakeEscapeTable();

void AppendEscape(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

}  // namespace

support::Error DecodeMessage(std::string_view data, realtime::Message& msg) {
  return Reader(data).Run(msg);
}

void AppendJsonString(std::string_view text, std::string& out) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!kNeedsEscape[c]) {
        ++i;
        continue;
      }
      out.append(text, run, i - run);
      AppendEscape(c, out);
      run = ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = utf8::SequenceLength(text.substr(i), &cp);
    if (n != 0 && cp != 0x2028 && cp != 0x2029) {
      i += n;
      continue;
    }
    out.append(text, run, i - run);
    out += n == 0 ? "\\ufffd" : cp == 0x2028 ? "\\u2028" : "\\u2029";
    i += n == 0 ? 1 : n;
    run = i;
  }
  out.append(text, run, i - run);
  out += '"';
}

void EncodeMessage(const realtime::Message& msg, std::string& out) {
  out.reserve(out.size() + 40 + msg.Sender.size() + msg.Recever.size() + msg.Content.size());
  out += "{\"sender\":";
  AppendJsonString(msg.Sender, out);
  out += ",\"recever\":";
  AppendJsonString(msg.Recever, out);
  out += ",\"content\":";
  AppendJsonString(msg.Content, out);
  out += "}\n";
}

void EncodeReceipt(const realtime::Receipt& receipt, std::string& out) {
  out += "{\"receipt\":";
  AppendJsonString(receipt.id, out);
  out += receipt.delivered ? ",\"delivered\":true" : ",\"delivered\":false";
  out += receipt.stored ? ",\"stored\":true" : ",\"stored\":false";
  if (!receipt.error.empty()) {
    out += ",\"error\":";
    AppendJsonString(receipt.error, out);
  }
  out += "}\n";
}

void EncodePresence(const realtime::PresenceUpdate& update, std::string& out) {
  out += "{\"onlineFriends\":[";
  for (std::size_t i = 0; i < update.onlineFriends.size(); ++i) {
    if (i) out += ',';
    AppendJsonString(update.onlineFriends[i], out);
  }
  out += "]}\n";
}

}  // namespace endpoint
