find_package(ZLIB REQUIRED)
kx_bench(packs baselib/lang/pack baselib/lang/step baselib/lang/value baselib/util/compressutil)
