# The codec libraries (libjpeg-turbo, libpng, libtiff with libdeflate,
# giflib), cross-built static from the Debian source packages that
# tools/install-deps.sh fetched, once per build tree; zlib is Debian's
# libz-mingw-w64-dev. Each becomes an imported target: vorn::zlib,
# vorn::jpeg, vorn::png, vorn::deflate, vorn::tiff, vorn::gif. A stamp per
# library (its source and arguments) keeps a reconfigure from building it
# again.
set(VORN_CODEC_SOURCES ${PROJECT_SOURCE_DIR}/.codecs CACHE PATH "Unpacked Debian sources of the codec libraries")
set(_codec_root ${CMAKE_BINARY_DIR}/codecs)
set(_codec_prefix ${_codec_root}/install)
set(_codec_flags "-O2 -msse2 -mfpmath=sse -ffp-contract=off -w")

function(_vorn_codec_source var package)
  file(GLOB dirs LIST_DIRECTORIES true ${VORN_CODEC_SOURCES}/${package}-[0-9]*)
  list(FILTER dirs EXCLUDE REGEX "\\.(tar|dsc|diff)")
  list(LENGTH dirs n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "No unpacked ${package} source in ${VORN_CODEC_SOURCES}: run tools/install-deps.sh")
  endif()
  set(${var} ${dirs} PARENT_SCOPE)
endfunction()

find_library(VORN_ZLIB_LIBRARY NAMES libz.a)
find_path(VORN_ZLIB_INCLUDE zlib.h)
if(NOT VORN_ZLIB_LIBRARY OR NOT VORN_ZLIB_INCLUDE)
  message(FATAL_ERROR "The mingw zlib (libz-mingw-w64-dev) is missing: run tools/install-deps.sh")
endif()

# _vorn_codec_build(<name> <source> <cmake args>...): configure, build and
# install one library into the prefix unless its stamp names the same source
# and arguments.
function(_vorn_codec_build name source)
  set(stamp ${_codec_prefix}/${name}.built)
  set(recipe "${source};${ARGN}")
  if(EXISTS ${stamp})
    file(READ ${stamp} built)
    if(built STREQUAL recipe)
      return()
    endif()
  endif()
  message(STATUS "Cross-building ${name} from ${source}")
  set(work ${_codec_root}/build/${name})
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${_codec_root})
  set(log ${_codec_root}/${name}.log)
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  # One step at a time: the commands of one execute_process run as a pipe.
  foreach(step configure build install)
    if(step STREQUAL configure)
      set(command ${CMAKE_COMMAND} -S ${source} -B ${work} -G "${CMAKE_GENERATOR}"
          -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw32.cmake
          -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${_codec_prefix}
          -DCMAKE_PREFIX_PATH=${_codec_prefix} -DCMAKE_C_FLAGS=${_codec_flags} ${ARGN})
    elseif(step STREQUAL build)
      set(command ${CMAKE_COMMAND} --build ${work} -j${jobs})
    else()
      set(command ${CMAKE_COMMAND} --install ${work})
    endif()
    execute_process(COMMAND ${command} OUTPUT_FILE ${log}.${step} ERROR_FILE ${log}.${step}
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Building ${name} failed at its ${step} step; see ${log}.${step}")
    endif()
  endforeach()
  file(WRITE ${stamp} "${recipe}")
  file(REMOVE_RECURSE ${work})
endfunction()

_vorn_codec_source(_jpeg_src libjpeg-turbo)
_vorn_codec_source(_png_src libpng1.6)
_vorn_codec_source(_tiff_src tiff)
_vorn_codec_source(_gif_src giflib)
_vorn_codec_source(_deflate_src libdeflate)

set(_zlib_args -DZLIB_LIBRARY=${VORN_ZLIB_LIBRARY} -DZLIB_INCLUDE_DIR=${VORN_ZLIB_INCLUDE})
_vorn_codec_build(jpeg ${_jpeg_src} -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF
                  -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_LIBDIR=${_codec_prefix}/lib)
_vorn_codec_build(png ${_png_src} -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
                  -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON ${_zlib_args})
_vorn_codec_build(deflate ${PROJECT_SOURCE_DIR}/cmake/libdeflate -DLIBDEFLATE_SOURCE=${_deflate_src})
# libtiff codes whole strips of Deflate with libdeflate (as Debian's does),
# other writes with zlib.
_vorn_codec_build(tiff ${_tiff_src} -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF
                  -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF -Dzlib=ON -Djpeg=ON -Dold-jpeg=ON
                  -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dsphinx=OFF
                  -Dlibdeflate=ON -DDeflate_INCLUDE_DIR=${_codec_prefix}/include
                  -DDeflate_LIBRARY=${_codec_prefix}/lib/libdeflate.a
                  -DJPEG_INCLUDE_DIR=${_codec_prefix}/include -DJPEG_LIBRARY=${_codec_prefix}/lib/libjpeg.a
                  ${_zlib_args})

function(_vorn_codec_target name library)
  add_library(vorn::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(vorn::${name} PROPERTIES IMPORTED_LOCATION ${library} INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
_vorn_codec_target(zlib ${VORN_ZLIB_LIBRARY})
set_target_properties(vorn::zlib PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VORN_ZLIB_INCLUDE})
_vorn_codec_target(jpeg ${_codec_prefix}/lib/libjpeg.a)
set_target_properties(vorn::jpeg PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_codec_prefix}/include)
_vorn_codec_target(png ${_codec_prefix}/lib/libpng16.a vorn::zlib)
_vorn_codec_target(deflate ${_codec_prefix}/lib/libdeflate.a)
_vorn_codec_target(tiff ${_codec_prefix}/lib/libtiff.a vorn::jpeg vorn::deflate vorn::zlib)
set_target_properties(vorn::png vorn::tiff PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_codec_prefix}/include)

# giflib has no build of its own beyond a Makefile: its library is five files.
add_library(vorn_giflib STATIC EXCLUDE_FROM_ALL
  ${_gif_src}/dgif_lib.c ${_gif_src}/egif_lib.c ${_gif_src}/gifalloc.c ${_gif_src}/gif_err.c
  ${_gif_src}/gif_hash.c ${_gif_src}/openbsd-reallocarray.c)
target_compile_options(vorn_giflib PRIVATE -w)
target_include_directories(vorn_giflib SYSTEM INTERFACE ${_gif_src})
add_library(vorn::gif ALIAS vorn_giflib)
