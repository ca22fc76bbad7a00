// A CorvaneService on @grpc/grpc-js, a gRPC implementation that shares no code with gRPC C++,
// for the backend-link tests. Listens on 127.0.0.1 with a port the system picks and prints
// "PORT <n>" once it serves. What it answers depends on the user ID (or the content):
//   "" and any other ID   OK, no lists
//   alice                 OK, [[bob, carol], [dave]]
//   error                 NOT_FOUND with a message that needs percent-encoding
//   denied                PERMISSION_DENIED without a message
//   big:<n>               OK, a reply message of exactly n bytes
//   reset:<code>          the stream reset with the HTTP/2 error code named (CANCEL, ...)
//   cut                   reply headers and part of a message, then the connection closed
//   hang                  never answers (SendMessage too, for the content "hang")
'use strict';

const path = require('path');
const http2 = require('http2');

// Streams in the order they came, so that a handler can act on its own stream below gRPC
// (reset it, cut the connection mid-reply), which grpc-js itself never does. The tests make
// one call at a time, so the latest open stream is the handler's.
const open = new Set();
const createServer = http2.createServer;
http2.createServer = function (...args) {
  const server = createServer.apply(this, args);
  server.on('stream', (stream) => {
    open.add(stream);
    stream.on('close', () => open.delete(stream));
  });
  return server;
};
const latestStream = () => [...open].pop();

const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const definition = loader.loadSync(path.join(__dirname, '../../../protos/Chat.proto'), {
  keepCase: true,
});
const { CorvaneService } = grpc.loadPackageDefinition(definition);

// One list holding one ID, sized so that the encoded reply is exactly `n` bytes.
function replyOfSize(n) {
  const varintLength = (v) => (v < 0x80 ? 1 : v < 0x4000 ? 2 : v < 0x200000 ? 3 : 4);
  for (let id = n; id > 0; --id) {
    const inner = 1 + varintLength(id) + id;
    if (1 + varintLength(inner) + inner === n) {
      return { UserIDsLists: [{ userIdsList: ['a'.repeat(id)] }] };
    }
  }
  throw new Error('no reply of ' + n + ' bytes');
}

function cutMidReply() {
  const stream = latestStream();
  stream.respond({ ':status': 200, 'content-type': 'application/grpc' });
  const prefix = Buffer.from([0, 0, 0, 0, 100]);
  stream.write(Buffer.concat([prefix, Buffer.from('abc')]), () => stream.session.destroy());
}

function getUserFollowingFollowers(call, callback) {
  const id = call.request.userid || '';
  if (id === 'alice') {
    callback(null, { UserIDsLists: [{ userIdsList: ['bob', 'carol'] }, { userIdsList: ['dave'] }] });
  } else if (id === 'error') {
    callback({ code: grpc.status.NOT_FOUND, details: 'no such user: 100% caf\u00e9\n2nd line' });
  } else if (id === 'denied') {
    callback({ code: grpc.status.PERMISSION_DENIED, details: '' });
  } else if (id.startsWith('big:')) {
    callback(null, replyOfSize(Number(id.slice(4))));
  } else if (id.startsWith('reset:')) {
    latestStream().close(http2.constants['NGHTTP2_' + id.slice(6)]);
  } else if (id === 'cut') {
    cutMidReply();
  } else if (id === 'hang') {
    // never answers
  } else {
    callback(null, { UserIDsLists: [] });
  }
}

function sendMessage(call, callback) {
  if (call.request.content === 'hang') return;
  callback(null, { message: 'stored' });
}

const server = new grpc.Server();
server.addService(CorvaneService.service, {
  GetUserFollowingFollowers: getUserFollowingFollowers,
  SendMessage: sendMessage,
});
server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
  if (err) {
    console.error(err);
    process.exit(1);
  }
  process.stdout.write('PORT ' + port + '\n');
});
// The test ends us by closing our standard input.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
