kx_bench(otlp extension/otlp)
