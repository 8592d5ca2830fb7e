find_package(ZLIB REQUIRED)
kx_bench(packs baselib/lang baselib/lang/pack baselib/util/list baselib/lang/step baselib/lang/value baselib/util/compressutil)
