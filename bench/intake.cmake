kx_bench(intake agent/config agent/trace baselib/lang/pack baselib/lang/value baselib/util/envutil
         extension extension/udp test/support)
# The agent program itself runs against the stand-in collector.
target_compile_definitions(kx_bench_intake PRIVATE KX_KORVEX_BINARY="$<TARGET_FILE:korvex>")
add_dependencies(kx_bench_intake korvex)
