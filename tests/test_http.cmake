# The content-coding cases encode their br and zstd bodies with the libraries' own encoders.
pkg_check_modules(QD_TEST_CODECS QUIET IMPORTED_TARGET libbrotlienc libzstd)
if(QD_TEST_CODECS_FOUND)
  target_link_libraries(${test_name} PRIVATE PkgConfig::QD_TEST_CODECS)
  target_compile_definitions(${test_name} PRIVATE QD_TEST_HAVE_CODECS=1)
endif()
