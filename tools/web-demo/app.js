// The demo chat page: one WebSocket connection to the relay as the user ID given, the online
// friends from the relay's presence notifications, one conversation per peer.
// Everything that comes from the network is put on the page as text (textContent, dataset),
// never as HTML. The tab's session (who is signed in, the token, the conversations) is kept in
// sessionStorage, so that a reload picks it up again: the relay keeps no history to fetch.
'use strict';

(() => {
  const RELAY_PORT = 8001;
  // Reconnect delays: 0.5 s, 1 s, 2 s, ... up to 15 s, each with some jitter so that many tabs
  // do not all knock on a restarted relay at the same instant.
  const BACKOFF_FIRST_MS = 500;
  const BACKOFF_MAX_MS = 15000;
  // A connection that stayed open this long counts as healthy: the next drop starts the
  // backoff from the beginning again.
  const HEALTHY_MS = 10000;
  // The relay takes the ID from the path as sent, percent escapes included, and compares it
  // byte for byte with each message's sender. These characters are never escaped in a URL, so
  // the ID the user types is the ID the relay sees.
  const ID_PATTERN = /^[A-Za-z0-9._~-]{1,64}$/;
  const STORE_KEY = 'chat-relay-demo';

  const $ = (id) => document.getElementById(id);

  const s = {
    me: null,
    token: '', // signed identity for the upgrade, when the relay requires one
    ws: null,
    wanted: false, // the user wants to be connected; false after "Disconnect"
    attempt: 0, // failed connection attempts since the last healthy connection
    openedAt: 0,
    retryAt: 0,
    retryTimer: null,
    tickTimer: null,
    online: [], // friends online, in the relay's list order, each once
    conversations: new Map(), // peer ID -> [{mine, text, at, mark}]
    pending: new Map(), // id of a message sent from this tab -> the message, until its receipt
    sent: 0, // messages sent, for their ids
    unread: new Map(), // peer ID -> count
    peer: null, // the conversation shown
  };

  // A browser cannot set headers on a WebSocket upgrade, so the token goes in the query.
  function relayUrl(id, token) {
    let host = location.hostname || '127.0.0.1';
    if (host.includes(':') && !host.startsWith('[')) host = `[${host}]`;
    const url = `ws://${host}:${RELAY_PORT}/ws/${id}`;
    return token ? `${url}?token=${encodeURIComponent(token)}` : url;
  }

  // The URL as the header shows it: the token is a credential and long, so it is left out.
  function shownUrl(id, token) {
    return token ? `${relayUrl(id, '')}?token=…` : relayUrl(id, '');
  }

  // ---- the tab's session ------------------------------------------------------------------

  function saveSession() {
    if (s.me === null) return;
    const data = {
      me: s.me,
      token: s.token,
      peer: s.peer,
      conversations: [...s.conversations].map(([peer, msgs]) => [
        peer, msgs.map((m) => ({ mine: m.mine, text: m.text, at: m.at.getTime(), mark: m.mark })),
      ]),
      unread: [...s.unread],
    };
    try {
      sessionStorage.setItem(STORE_KEY, JSON.stringify(data));
    } catch (err) {
      // Storage full or switched off: the page works on, a reload just starts empty.
      console.warn('cannot keep the conversation for a reload:', err.message);
    }
  }

  function forgetSession() {
    try {
      sessionStorage.removeItem(STORE_KEY);
    } catch (err) {
      console.warn('cannot forget the stored conversation:', err.message);
    }
  }

  // The stored session, or null when there is none or it is not one this page wrote.
  function loadSession() {
    let data;
    try {
      data = JSON.parse(sessionStorage.getItem(STORE_KEY));
    } catch (err) {
      return null;
    }
    if (data === null || typeof data !== 'object' || typeof data.me !== 'string' ||
        !ID_PATTERN.test(data.me) || typeof data.token !== 'string' ||
        !Array.isArray(data.conversations) || !Array.isArray(data.unread)) {
      return null;
    }
    const conversations = new Map();
    for (const entry of data.conversations) {
      if (!Array.isArray(entry) || typeof entry[0] !== 'string' || !Array.isArray(entry[1])) {
        continue;
      }
      const msgs = entry[1]
          .filter((m) => m && typeof m.mine === 'boolean' && typeof m.text === 'string' &&
                         Number.isFinite(m.at))
          .map((m) => ({
            mine: m.mine, text: m.text, at: new Date(m.at),
            mark: typeof m.mark === 'string' ? m.mark : undefined,
          }));
      conversations.set(entry[0], msgs);
    }
    const unread = new Map(data.unread.filter(
        (e) => Array.isArray(e) && typeof e[0] === 'string' && Number.isInteger(e[1]) && e[1] > 0));
    const peer = typeof data.peer === 'string' ? data.peer : null;
    return { me: data.me, token: data.token, peer, conversations, unread };
  }

  // ---- connection state -------------------------------------------------------------------

  function setState(kind, label, detail) {
    $('status').dataset.state = kind;
    $('state').textContent = label;
    $('state-detail').textContent = detail || '';
  }

  function describeClose(ev, wasOpen) {
    const parts = [`code ${ev.code}`];
    if (ev.reason) parts.push(`reason "${ev.reason}"`);
    let why = '';
    switch (ev.code) {
      case 1000:
        why = 'normal close';
        break;
      case 1001:
        why = 'the relay is going away (restart or shutdown)';
        break;
      case 1006:
        // A refused upgrade (401 for a missing or bad token) looks the same to a page.
        why = wasOpen
            ? 'connection lost without a close frame: the relay went away'
            : 'the relay could not be reached or refused the upgrade (a missing or wrong token?)';
        break;
      default:
        why = wasOpen ? 'the relay ended the connection' : 'the connection was refused';
    }
    return `${parts.join(', ')}: ${why}`;
  }

  function connect() {
    clearTimeout(s.retryTimer);
    clearInterval(s.tickTimer);
    s.retryTimer = s.tickTimer = null;
    const url = shownUrl(s.me, s.token);
    setState('connecting', 'connecting', s.attempt ? `${url}, attempt ${s.attempt + 1}` : url);
    let ws;
    try {
      ws = new WebSocket(relayUrl(s.me, s.token));
    } catch (err) {
      // Only a malformed URL throws here; the ID was checked and the token escaped, so this is
      // the host.
      setState('closed', 'closed', `cannot connect to ${url}: ${err.message}`);
      return;
    }
    s.ws = ws;
    let wasOpen = false;
    ws.onopen = () => {
      if (ws !== s.ws) return;
      wasOpen = true;
      s.openedAt = Date.now();
      setState('open', 'open', url);
      renderComposer();
    };
    ws.onmessage = (ev) => {
      if (ws === s.ws) handleRecord(ev.data);
    };
    ws.onclose = (ev) => {
      if (ws !== s.ws) return;
      s.ws = null;
      // Nobody is known to be online while we are not connected; the relay sends the whole
      // list again after the next connection.
      setOnline([]);
      if (wasOpen && Date.now() - s.openedAt >= HEALTHY_MS) s.attempt = 0;
      const text = describeClose(ev, wasOpen);
      if (s.wanted) {
        scheduleReconnect(text, askedDelayMs(ev));
      } else {
        setState('closed', 'closed', text);
      }
      renderComposer();
    };
    // An error event is always followed by a close event, which says what happened.
    ws.onerror = () => {};
  }

  // A draining relay may ask for a delay: close 1001 "going away; retry after Ns". The page
  // waits that long plus up to a second more, so that the relay's clients come back spread out.
  function askedDelayMs(ev) {
    if (ev.code !== 1001) return 0;
    const m = /^going away; retry after (\d+)s$/.exec(ev.reason || '');
    return m ? Number(m[1]) * 1000 + Math.round(1000 * Math.random()) : 0;
  }

  function scheduleReconnect(closeText, askedMs = 0) {
    const base = Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * 2 ** s.attempt);
    const delay = Math.max(askedMs, Math.round(base * (0.8 + 0.4 * Math.random())));
    s.attempt += 1;
    s.retryAt = Date.now() + delay;
    const show = () => {
      const left = Math.max(0, Math.ceil((s.retryAt - Date.now()) / 1000));
      setState('reconnecting', `closed, reconnecting in ${left} s`, closeText);
    };
    show();
    s.tickTimer = setInterval(show, 250);
    s.retryTimer = setTimeout(connect, delay);
  }

  // ---- records from the relay -------------------------------------------------------------

  function handleRecord(data) {
    if (typeof data !== 'string') return; // the relay writes text messages only
    let rec;
    try {
      rec = JSON.parse(data); // each record ends with a line feed, which JSON allows
    } catch (err) {
      console.warn('not a JSON record from the relay:', data);
      return;
    }
    if (rec === null || typeof rec !== 'object') return;
    if (typeof rec.receipt === 'string') {
      markSent(rec);
    } else if (Array.isArray(rec.onlineFriends)) {
      setOnline(rec.onlineFriends.filter((f) => typeof f === 'string'));
    } else if (typeof rec.sender === 'string' && typeof rec.content === 'string') {
      if (rec.sender === s.me && typeof rec.recever === 'string' && rec.recever !== s.me) {
        // Sent from another tab or device of the same user.
        addMessage(rec.recever, { mine: true, text: rec.content, mark: 'another tab' });
      } else {
        addMessage(rec.sender, { mine: false, text: rec.content });
      }
    }
  }

  // The relay's receipt (when it sends them): stored, delivered, or why the message failed.
  function markSent(rec) {
    const msg = s.pending.get(rec.receipt);
    if (msg === undefined) return;
    s.pending.delete(rec.receipt);
    msg.mark = rec.delivered === true ? 'delivered' : rec.stored === true ? 'stored'
      : `failed: ${typeof rec.error === 'string' ? rec.error : 'not sent'}`;
    if (s.conversations.get(s.peer)?.includes(msg)) renderConversation();
    saveSession();
  }

  function setOnline(list) {
    // The relay's list may hold a friend more than once; the page shows each once.
    s.online = [...new Set(list)];
    renderPeople();
    renderComposer();
  }

  function addMessage(peer, msg) {
    msg.at = new Date();
    if (!s.conversations.has(peer)) s.conversations.set(peer, []);
    s.conversations.get(peer).push(msg);
    if (peer === s.peer) {
      appendMessage(msg);
    } else if (!msg.mine) {
      s.unread.set(peer, (s.unread.get(peer) || 0) + 1);
    }
    renderPeople();
    saveSession();
  }

  // ---- rendering --------------------------------------------------------------------------

  function personItem(id, online) {
    const li = document.createElement('li');
    li.dataset.user = id;
    li.classList.toggle('online', online);
    li.classList.toggle('selected', id === s.peer);
    const b = document.createElement('button');
    b.type = 'button';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = id;
    b.append(name);
    const n = s.unread.get(id);
    if (n) {
      const badge = document.createElement('span');
      badge.className = 'unread';
      badge.textContent = String(n);
      b.append(badge);
    }
    b.addEventListener('click', () => selectPeer(id));
    li.append(b);
    return li;
  }

  function renderPeople() {
    $('friends').replaceChildren(...s.online.map((id) => personItem(id, true)));
    $('no-friends').hidden = s.online.length > 0;
    const others = [...s.conversations.keys()].filter((id) => !s.online.includes(id));
    $('others').replaceChildren(...others.map((id) => personItem(id, false)));
    $('others-title').hidden = others.length === 0;
  }

  function appendMessage(msg) {
    const li = document.createElement('li');
    li.className = msg.mine ? 'msg mine' : 'msg theirs';
    const who = document.createElement('span');
    who.className = 'who';
    who.textContent = msg.mine ? s.me : s.peer;
    const when = document.createElement('time');
    when.textContent = msg.at.toLocaleTimeString();
    const text = document.createElement('div');
    text.className = 'text';
    text.textContent = msg.text;
    li.append(who, when);
    if (msg.mine && msg.mark) {
      const mark = document.createElement('span');
      mark.className = msg.mark.startsWith('failed') ? 'mark failed' : 'mark';
      mark.textContent = msg.mark === 'delivered' ? '✓✓ delivered'
        : msg.mark === 'stored' ? '✓ stored' : msg.mark;
      li.append(mark);
    }
    li.append(text);
    $('messages').append(li);
    li.scrollIntoView({ block: 'end' });
  }

  function renderConversation() {
    $('messages').replaceChildren();
    $('peer-title').textContent = s.peer ? `Conversation with ${s.peer}` : 'Pick a friend to chat with';
    for (const msg of s.conversations.get(s.peer) || []) appendMessage(msg);
  }

  function renderComposer() {
    const open = s.ws !== null && s.ws.readyState === WebSocket.OPEN;
    const peerOnline = s.peer !== null && s.online.includes(s.peer);
    const ok = open && peerOnline;
    $('text').disabled = !ok;
    $('send-button').disabled = !ok;
    let hint = '';
    if (!open) hint = 'Not connected to the relay.';
    else if (s.peer === null) hint = '';
    else if (!peerOnline) hint = `${s.peer} is not online; the relay delivers only to users who are online.`;
    $('send-hint').textContent = hint;
  }

  function selectPeer(id) {
    s.peer = id;
    s.unread.delete(id);
    saveSession();
    renderPeople();
    renderConversation();
    renderComposer();
    if (!$('text').disabled) $('text').focus();
  }

  // ---- user actions -----------------------------------------------------------------------

  // `saved` is the tab's stored session of this user, whose conversations come back.
  function login(id, token, saved = null) {
    if (!ID_PATTERN.test(id)) {
      $('login-error').textContent =
          'A user ID is 1 to 64 letters, digits or the characters . _ ~ -';
      return;
    }
    $('login-error').textContent = '';
    s.me = id;
    s.token = token;
    s.wanted = true;
    s.attempt = 0;
    if (saved) {
      s.conversations = saved.conversations;
      s.unread = saved.unread;
      s.peer = saved.peer;
    }
    saveSession();
    renderPeople();
    renderConversation();
    $('me').textContent = id;
    $('login').hidden = true;
    $('chat').hidden = false;
    document.title = `${id}: chat relay demo`;
    connect();
  }

  function logout() {
    s.wanted = false;
    clearTimeout(s.retryTimer);
    clearInterval(s.tickTimer);
    const ws = s.ws;
    s.ws = null;
    if (ws) ws.close(1000, 'user left');
    setOnline([]);
    setState('closed', 'closed', 'disconnected by you');
    forgetSession();
    s.me = null;
    s.token = '';
    s.conversations.clear();
    s.unread.clear();
    s.peer = null;
    renderPeople();
    renderConversation();
    $('chat').hidden = true;
    $('login').hidden = false;
    document.title = 'Chat relay demo';
  }

  $('login').addEventListener('submit', (ev) => {
    ev.preventDefault();
    login($('user-id').value.trim(), $('token').value.trim());
  });

  $('logout').addEventListener('click', logout);

  $('send').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const text = $('text').value;
    if (text === '' || s.peer === null || s.ws === null || s.ws.readyState !== WebSocket.OPEN) {
      return;
    }
    // The relay drops a message whose sender is not the connection's own user ID.
    // The id asks the relay for a receipt; a relay without receipts ignores it.
    const id = `${Date.now().toString(36)}-${(s.sent++).toString(36)}`;
    s.ws.send(JSON.stringify({ sender: s.me, recever: s.peer, content: text, id }));
    const msg = { mine: true, text };
    s.pending.set(id, msg);
    addMessage(s.peer, msg);
    $('text').value = '';
  });

  // ?user=alice fills in the ID and connects at once, so a link opens a ready tab; &token=
  // gives the token. A reload takes up the tab's stored session, unless the link names
  // another user.
  const params = new URLSearchParams(location.search);
  const fromUrl = params.get('user');
  const tokenFromUrl = params.get('token');
  if (tokenFromUrl !== null) $('token').value = tokenFromUrl;
  const saved = loadSession();
  if (fromUrl !== null) {
    $('user-id').value = fromUrl;
    const id = fromUrl.trim();
    const mine = saved && saved.me === id ? saved : null;
    login(id, tokenFromUrl !== null ? tokenFromUrl.trim() : mine ? mine.token : '', mine);
  } else if (saved) {
    $('user-id').value = saved.me;
    $('token').value = saved.token;
    login(saved.me, saved.token, saved);
  }
})();
