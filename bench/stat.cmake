kx_bench(stat agent/stat baselib/lang/pack baselib/lang/service)
