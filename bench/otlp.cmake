kx_bench(otlp agent/config agent/data agent/trace baselib/util/pool extension/otlp)
