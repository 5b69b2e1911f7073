# cmake/deps.cmake: the Python headers (limited API) and the system libraries the components link.
find_package(Python3 3.12 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
# SIMD kernels with run-time target dispatch (core/simd.hpp)
pkg_check_modules(HWY REQUIRED IMPORTED_TARGET libhwy)

# Everything that includes Python.h sees only the stable ABI of 3.12.
add_library(vorka_python INTERFACE)
target_compile_definitions(vorka_python INTERFACE Py_LIMITED_API=0x030C0000)
target_include_directories(vorka_python INTERFACE ${Python3_INCLUDE_DIRS})

add_library(vorka_asio INTERFACE)
target_link_libraries(vorka_asio INTERFACE Boost::boost Threads::Threads)
target_compile_definitions(vorka_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
