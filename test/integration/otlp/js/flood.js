// Sends logs export requests of a given size to the agent's OTLP receiver from many calls at
// once over several connections, with the gRPC library of the JavaScript SDK, then prints as JSON
// the records in each request and how many calls were answered OK, RESOURCE_EXHAUSTED,
// UNAVAILABLE (a stream the server refused before reading it) or otherwise.
// node flood.js <port> <connections> <concurrent calls> <requests> <KiB per request>
'use strict';

const grpc = require('@grpc/grpc-js');

const [port, connections, concurrent, requests, kib] = process.argv.slice(2).map(Number);

// Protocol Buffers: a length-delimited field.
function varint(n) {
  const b = [];
  while (n >= 0x80) {
    b.push((n & 0x7f) | 0x80);
    n = Math.floor(n / 128);
  }
  b.push(n);
  return Buffer.from(b);
}
function field(number, bytes) {
  return Buffer.concat([varint((number << 3) | 2), varint(bytes.length), bytes]);
}

// ExportLogsServiceRequest { resource_logs { scope_logs { log_records { body { string_value } } } } }
// with records of a 1 KiB body.
const record = field(2, field(5, field(1, Buffer.alloc(1024, 'a'))));
const records = Buffer.concat(Array(Math.max(1, Math.floor(kib * 1024 / record.length))).fill(record));
const payload = field(1, field(2, records));

const options = { 'grpc.max_send_message_length': -1, 'grpc.use_local_subchannel_pool': 1 };
const clients = Array.from({ length: connections }, () =>
  new grpc.Client('127.0.0.1:' + port, grpc.credentials.createInsecure(), options));
const answers = {
  records: records.length / record.length, ok: 0, exhausted: 0, unavailable: 0, other: 0,
};
let left = requests;
let next = 0;

function call() {
  if (left <= 0) return Promise.resolve();
  left--;
  const client = clients[next++ % clients.length];
  return new Promise((resolve) => {
    client.makeUnaryRequest('/opentelemetry.proto.collector.logs.v1.LogsService/Export',
      (x) => x, (x) => x, payload, { deadline: Date.now() + 60000 }, (err) => {
        if (!err) {
          answers.ok++;
        } else if (err.code === grpc.status.RESOURCE_EXHAUSTED) {
          answers.exhausted++;
        } else if (err.code === grpc.status.UNAVAILABLE) {
          answers.unavailable++;
        } else {
          answers.other++;
        }
        resolve();
      });
  }).then(call);
}

Promise.all(Array.from({ length: concurrent }, call)).then(() => {
  console.log(JSON.stringify(answers));
  clients.forEach((c) => c.close());
});
