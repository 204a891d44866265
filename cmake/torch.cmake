# PyTorch of the Python environment that runs the build: its headers, its
# libraries, the pybind11 it ships and the C++ string ABI it was built with.
execute_process(
  COMMAND ${Python_EXECUTABLE} -c
          "import os, torch; print(os.path.dirname(torch.__file__)); print(int(torch.compiled_with_cxx11_abi())); print(torch.__version__)"
  OUTPUT_VARIABLE _kalo_torch_info
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _kalo_torch_status)
if(NOT _kalo_torch_status EQUAL 0)
  message(FATAL_ERROR "PyTorch is not importable by ${Python_EXECUTABLE}")
endif()
string(REPLACE "\n" ";" _kalo_torch_info "${_kalo_torch_info}")
list(GET _kalo_torch_info 0 KALO_TORCH_DIR)
list(GET _kalo_torch_info 1 KALO_TORCH_CXX11_ABI)
list(GET _kalo_torch_info 2 KALO_TORCH_VERSION)
message(STATUS "PyTorch ${KALO_TORCH_VERSION} at ${KALO_TORCH_DIR}")

add_library(kalo_torch INTERFACE)
target_include_directories(kalo_torch SYSTEM INTERFACE
  ${KALO_TORCH_DIR}/include
  ${KALO_TORCH_DIR}/include/torch/csrc/api/include)
target_compile_definitions(kalo_torch INTERFACE
  _GLIBCXX_USE_CXX11_ABI=${KALO_TORCH_CXX11_ABI}
  TORCH_API_INCLUDE_EXTENSION_H)
foreach(_lib c10 torch_cpu torch torch_python)
  find_library(KALO_LIB_${_lib} ${_lib} PATHS ${KALO_TORCH_DIR}/lib NO_DEFAULT_PATH REQUIRED)
  target_link_libraries(kalo_torch INTERFACE ${KALO_LIB_${_lib}})
endforeach()

# Installed modules find PyTorch's libraries beside them in site-packages.
set(KALO_INSTALL_RPATH "$ORIGIN/torch/lib")
