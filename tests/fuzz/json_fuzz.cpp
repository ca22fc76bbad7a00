// Fuzz target of the JSON reader: a failed read changes nothing, a successful one leaves only
// valid UTF-8 in the record, and what the writer makes of a record reads back as the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat/json_records.hpp"
#include "support/utf8.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const realtime::Message before{"s", "r", "c"};
  realtime::Message msg = before;
  support::Error err = endpoint::DecodeMessage(input, msg);
  if (err) {
    Check(msg == before);
    Check(!err.message().empty());
    return 0;
  }
  for (const std::string* field : {&msg.Sender, &msg.Recever, &msg.Content}) {
    Check(support::utf8::Valid(*field));
  }
  std::string out;
  endpoint::EncodeMessage(msg, out);
  Check(!out.empty() && out.back() == '\n');
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    Check(c >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  realtime::Message back;
  Check(!endpoint::DecodeMessage(out, back));
  back.Id = msg.Id;  // the id is the sender's alone and never written out
  Check(back == msg);
  return 0;
}
