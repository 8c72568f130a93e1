# Settings shared by the Windows test programs (tests/wine, tests/winstage),
# built with the same mingw-w64 toolchain as the exe.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
add_compile_options(-Wall -Wextra)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
# Self-contained: Wine's prefix holds no mingw runtime DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)
include_directories("${CMAKE_CURRENT_LIST_DIR}")
