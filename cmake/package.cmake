# What `cmake --install` puts under the prefix, and the Debian package that `cpack -G DEB`
# (scripts/package) makes of it: bin/ovk_encoder, its man page (gzipped), and in
# share/doc/ovk-encoder the copyright file and the changelog (gzipped), whose one entry carries the
# package's version.
#
# One version for the program and the package: the program's --version prints the git description
# of its source (`git describe --always --dirty --tags`), and the package's version is that
# description as a Debian version (ovk_debian_version below), read from the built program when the
# package is made. Included with OVK_PACKAGE_FUNCTIONS set, this file only defines the functions
# (for the install script and for cpack).

# The Debian version of the program's --version line label: a tag "v1.2" or "1.2" as "1.2"; with
# commits after the tag ("v1.2-5-gabc1234") "1.2+5.gabc1234"; without a tag, project_version
# followed by "+git<commits>.g<hash>" (commits counted in source_dir); a tree with changes adds
# ".dirty" (after "+" when there is none yet).
function(ovk_debian_version var label project_version source_dir)
  set(dirty "")
  if(label MATCHES "-dirty$")
    string(REGEX REPLACE "-dirty$" "" label "${label}")
    set(dirty "dirty")
  endif()
  # A tag starts with "v" or has a dot after its first number; a bare hash (which may start with
  # a digit) has neither.
  if(label MATCHES "^(v[0-9][0-9A-Za-z.]*|[0-9]+\\.[0-9A-Za-z.]*)(-([0-9]+)-g([0-9a-f]+))?$")
    set(tag "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_2)
      set(after "+${CMAKE_MATCH_3}.g${CMAKE_MATCH_4}")
    else()
      set(after "")
    endif()
    string(REGEX REPLACE "^v" "" version "${tag}${after}")
  else()
    set(commits 0)
    find_package(Git QUIET)
    if(GIT_EXECUTABLE)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
        WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE commits OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET RESULT_VARIABLE failed)
      if(failed)
        set(commits 0)
      endif()
    endif()
    string(REGEX REPLACE "[^0-9a-z]" "" hash "${label}")
    set(version "${project_version}+git${commits}")
    if(NOT hash STREQUAL "" AND NOT hash STREQUAL "unknown")
      set(version "${version}.g${hash}")
    endif()
  endif()
  if(dirty)
    if(version MATCHES "\\+")
      set(version "${version}.${dirty}")
    else()
      set(version "${version}+${dirty}")
    endif()
  endif()
  set(${var} "${version}" PARENT_SCOPE)
endfunction()

# The Debian version of the program at path.
function(ovk_program_version var program project_version source_dir)
  execute_process(COMMAND ${program} --version OUTPUT_VARIABLE line
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT line MATCHES "^ovk_encoder (.+)$")
    message(FATAL_ERROR "${program} --version said \"${line}\"")
  endif()
  ovk_debian_version(version "${CMAKE_MATCH_1}" "${project_version}" "${source_dir}")
  set(${var} "${version}" PARENT_SCOPE)
endfunction()

if(OVK_PACKAGE_FUNCTIONS)
  return()
endif()

set(ovk_package_dir ${PROJECT_BINARY_DIR}/package)
set(ovk_maintainer "ovk_encoder maintainers <ovk-encoder@example.invalid>")
set(ovk_summary "turn PNG images into WebM (VP9, VP8, AV1) or MP4 (H.264) with Chromium")

install(TARGETS ovk_encoder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page (made by the program's own build, see encoder/CMakeLists.txt) gzipped, and the
# changelog made for the version of the program built; both with gzip -n, without a name or time.
install(CODE "
  set(OVK_PACKAGE_FUNCTIONS ON)
  include(\"${PROJECT_SOURCE_DIR}/cmake/package.cmake\")
  file(MAKE_DIRECTORY \"${ovk_package_dir}\")
  execute_process(COMMAND gzip -9n -c \"${PROJECT_BINARY_DIR}/encoder/ovk_encoder.1\"
    OUTPUT_FILE \"${ovk_package_dir}/ovk_encoder.1.gz\" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"cannot gzip the man page ${PROJECT_BINARY_DIR}/encoder/ovk_encoder.1\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\" TYPE FILE
    FILES \"${ovk_package_dir}/ovk_encoder.1.gz\")
  ovk_program_version(version \"$<TARGET_FILE:ovk_encoder>\" \"${PROJECT_VERSION}\"
    \"${PROJECT_SOURCE_DIR}\")
  set(ENV{LC_ALL} C)  # the changelog's day and month in English
  execute_process(COMMAND git log -1 \"--date=format:%a, %d %b %Y %H:%M:%S %z\" --format=%ad
    WORKING_DIRECTORY \"${PROJECT_SOURCE_DIR}\" OUTPUT_VARIABLE date
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(date STREQUAL \"\")
    string(TIMESTAMP date \"%a, %d %b %Y %H:%M:%S +0000\" UTC)
  endif()
  file(WRITE \"${ovk_package_dir}/changelog\" \"ovk-encoder (\${version}) unstable; urgency=medium

  * Built from the source that ovk_encoder --version names.

 -- ${ovk_maintainer}  \${date}
\")
  execute_process(COMMAND gzip -9n -f \"${ovk_package_dir}/changelog\" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"cannot gzip ${ovk_package_dir}/changelog\")
  endif()
  file(INSTALL TYPE FILE FILES \"${ovk_package_dir}/changelog.gz\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/ovk-encoder\")
" ALL_COMPONENTS)

# No licence has been chosen yet; the copyright file says so rather than name one.
file(WRITE ${ovk_package_dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ovk_encoder
Upstream-Contact: ${ovk_maintainer}

Files: *
Copyright: 2026-2027 the ovk_encoder maintainers
License: none-chosen
 No licence has been chosen for ovk_encoder yet: all rights are reserved by
 its maintainers until one is.
")
install(FILES ${ovk_package_dir}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ovk-encoder)
# The program keeps its debug information: its log lines and stack texts name source files and
# lines, which it reads from there (docs/design.md). Lintian is told so.
file(WRITE ${ovk_package_dir}/lintian-overrides
  "# The program reads its own debug information for the source positions of its log lines.\n"
  "ovk-encoder: unstripped-binary-or-object [usr/bin/ovk_encoder]\n")
install(FILES ${ovk_package_dir}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ovk-encoder)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovk-encoder)  # Debian's package names have no underscore
set(CPACK_PACKAGE_VENDOR "ovk_encoder")
set(CPACK_PACKAGE_CONTACT "${ovk_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ovk_summary}")
# The extended description, below the summary.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "ovk_encoder reads PNG images from files, directories or a stream on standard
input and has a headless Chromium encode them: WebM with VP9 (the default), VP8
or AV1, or MP4 with H.264. Parts of one input encoded apart, on one machine or
many, are joined into one video without re-encoding (ovk_encoder join).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The browser it drives, and the shared libraries it links as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS chromium)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not stripped: the program reads its own debug information for the source positions of its log
# lines and stack texts.
set(CPACK_STRIP_FILES OFF)
# The package's version, read from the program when cpack runs (the build may be newer than the
# configuration).
file(GENERATE OUTPUT ${ovk_package_dir}/cpack_project_config.cmake CONTENT
  "set(OVK_PACKAGE_FUNCTIONS ON)
include(\"${PROJECT_SOURCE_DIR}/cmake/package.cmake\")
ovk_program_version(CPACK_PACKAGE_VERSION \"$<TARGET_FILE:ovk_encoder>\" \"${PROJECT_VERSION}\"
  \"${PROJECT_SOURCE_DIR}\")
")
set(CPACK_PROJECT_CONFIG_FILE ${ovk_package_dir}/cpack_project_config.cmake)
include(CPack)
