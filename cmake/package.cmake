# What `cmake --install` puts under the prefix, bin/ovk_encoder and its man page, and the Debian
# package that `cpack -G DEB` (scripts/package) makes of it.
install(TARGETS ovk_encoder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/encoder/ovk_encoder.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovk-encoder)  # Debian's package names have no underscore
set(CPACK_PACKAGE_VENDOR "ovk_encoder")
set(CPACK_PACKAGE_CONTACT "ovk_encoder maintainers <ovk-encoder@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "turn PNG images into a WebM (VP9) video with a headless Chromium")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The browser it drives, and the shared libraries it links as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS chromium)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not stripped: the program reads its own debug information for the source positions of its log
# lines and stack texts.
set(CPACK_STRIP_FILES OFF)
include(CPack)
