// Exports two traces to the agent's OTLP receiver with the OpenTelemetry JavaScript SDK: a SERVER
// span with two CLIENT children in one batch, then a SERVER span whose children follow in a later
// batch. Prints both trace ids as JSON.
'use strict';

const { SpanKind, trace, ROOT_CONTEXT } = require('@opentelemetry/api');
const { BasicTracerProvider, BatchSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-grpc');

async function main() {
  const url = 'http://127.0.0.1:' + process.argv[2];
  const processor = new BatchSpanProcessor(new OTLPTraceExporter({ url, compression: 'gzip' }), {
    scheduledDelayMillis: 600000,
  });
  const provider = new BasicTracerProvider({ spanProcessors: [processor] });
  const tracer = provider.getTracer('korvex-test');

  const children = (server) => {
    const ctx = trace.setSpan(ROOT_CONTEXT, server);
    const db = tracer.startSpan('select', {
      kind: SpanKind.CLIENT,
      attributes: { 'db.system': 'mysql', 'db.statement': 'select * from orders where id = 7' },
    }, ctx);
    db.end();
    const call = tracer.startSpan('pay', {
      kind: SpanKind.CLIENT,
      attributes: { 'http.url': 'http://pay.example:8081/charge', 'http.status_code': 503 },
    }, ctx);
    call.end();
  };
  const server = (name) =>
    tracer.startSpan(name, {
      kind: SpanKind.SERVER,
      attributes: { 'http.method': 'GET', 'http.route': '/' + name },
    });

  // One batch: the children end before their server span.
  const first = server('checkout');
  children(first);
  first.end();
  await processor.forceFlush();

  // The server span alone, then its children in the next batch.
  const second = server('later');
  second.end();
  await processor.forceFlush();
  children(second);
  await processor.forceFlush();
  await provider.shutdown();

  console.log(JSON.stringify({
    first: first.spanContext().traceId,
    second: second.spanContext().traceId,
  }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
