kx_bench(trace agent/config agent/data agent/trace baselib/lang/pack baselib/lang/pack/udp
         baselib/lang/step baselib/util/envutil)
