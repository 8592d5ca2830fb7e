kx_bench(otlp agent/config agent/data agent/trace extension/otlp)
