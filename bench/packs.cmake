find_package(ZLIB REQUIRED)
kx_bench(packs baselib/io baselib/lang baselib/lang/pack baselib/util/list baselib/lang/step baselib/util/compressutil)
