kx_bench(logwatch logsink/watch agent/config baselib/lang/pack baselib/util/queue test/support)
