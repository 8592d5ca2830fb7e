// Exports one gauge, one histogram and one log record inside a span to the agent's OTLP receiver
// with the OpenTelemetry JavaScript SDK, then prints the span's ids as JSON.
'use strict';

const { ValueType, trace, ROOT_CONTEXT } = require('@opentelemetry/api');
const { MeterProvider, PeriodicExportingMetricReader } = require('@opentelemetry/sdk-metrics');
const { OTLPMetricExporter } = require('@opentelemetry/exporter-metrics-otlp-grpc');
const { LoggerProvider, SimpleLogRecordProcessor } = require('@opentelemetry/sdk-logs');
const { OTLPLogExporter } = require('@opentelemetry/exporter-logs-otlp-grpc');
const { BasicTracerProvider } = require('@opentelemetry/sdk-trace-base');

async function main() {
  const url = 'http://127.0.0.1:' + process.argv[2];

  const reader = new PeriodicExportingMetricReader({
    exporter: new OTLPMetricExporter({ url }),
    exportIntervalMillis: 600000,
  });
  const meterProvider = new MeterProvider({ readers: [reader] });
  const meter = meterProvider.getMeter('korvex-test');
  const gauge = meter.createGauge('js_gauge', { description: 'a gauge', valueType: ValueType.INT });
  gauge.record(42, { k: 'v' });
  const hist = meter.createHistogram('js_hist', {
    description: 'a histogram',
    advice: { explicitBucketBoundaries: [10, 20] },
  });
  for (const v of [5, 15, 25]) hist.record(v);
  await meterProvider.forceFlush();
  await meterProvider.shutdown();

  const span = new BasicTracerProvider().getTracer('korvex-test').startSpan('work');
  const loggerProvider = new LoggerProvider({
    processors: [new SimpleLogRecordProcessor(new OTLPLogExporter({ url, compression: 'gzip' }))],
  });
  loggerProvider.getLogger('korvex-test').emit({
    body: 'hello from js',
    attributes: { 'log.file.name': '/var/log/app.log' },
    context: trace.setSpan(ROOT_CONTEXT, span),
  });
  await loggerProvider.forceFlush();
  await loggerProvider.shutdown();
  span.end();

  const sc = span.spanContext();
  console.log(JSON.stringify({ traceId: sc.traceId, spanId: sc.spanId }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
