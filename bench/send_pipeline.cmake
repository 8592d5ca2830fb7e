kx_bench(send_pipeline agent/config agent/data baselib/lang/pack baselib/util/envutil net
         test/support)
