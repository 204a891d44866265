# The gpu target: kernel sources (.cu) compiled by nvcc for real GPUs, with
# CUB's block reduction and PyTorch's CUDA device guard and stream.
#
# CUDA runtime: the modules link the shared libcudart of the toolkit that
# compiles them (soname libcudart.so.13) and, when loaded, resolve it to the
# copy that PyTorch's CUDA build has already loaded from its
# nvidia-cuda-runtime wheel, so the process holds a single runtime. The static
# runtime, CMake's default, would give each module a runtime of its own.
# The toolkit must be of the CUDA major version PyTorch was built with.

if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
  # Ampere (A100) and Hopper (H100), each as machine code plus its PTX.
  set(CMAKE_CUDA_ARCHITECTURES 80 90)
endif()
set(CMAKE_CUDA_RUNTIME_LIBRARY Shared)
# PyTorch 2.14's headers use C++20 (three-way comparison) in both languages;
# CMake knows nvcc's C++20 flag from 3.26 on (the gpu venv brings one).
if(CMAKE_VERSION VERSION_LESS 3.26)
  message(FATAL_ERROR "KALO_TARGET=gpu needs CMake 3.26 or later (found "
                      "${CMAKE_VERSION}); scripts/gpu_build.sh brings one")
endif()
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CUDA_STANDARD 20)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
set(CMAKE_CUDA_VISIBILITY_PRESET hidden)
enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)

execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import torch; print(torch.version.cuda or '')"
  OUTPUT_VARIABLE KALO_TORCH_CUDA_VERSION
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(KALO_TORCH_CUDA_VERSION STREQUAL "")
  message(FATAL_ERROR "KALO_TARGET=gpu needs a CUDA build of PyTorch; "
                      "${KALO_TORCH_DIR} is a CPU-only build")
endif()
string(REGEX MATCH "^[0-9]+" _kalo_torch_cuda_major "${KALO_TORCH_CUDA_VERSION}")
if(NOT _kalo_torch_cuda_major STREQUAL CUDAToolkit_VERSION_MAJOR)
  message(FATAL_ERROR "PyTorch was built with CUDA ${KALO_TORCH_CUDA_VERSION}, "
                      "nvcc is CUDA ${CUDAToolkit_VERSION}: the major versions "
                      "must agree")
endif()
message(STATUS "CUDA ${CUDAToolkit_VERSION} (PyTorch built with "
               "${KALO_TORCH_CUDA_VERSION}), architectures "
               "${CMAKE_CUDA_ARCHITECTURES}")

foreach(_lib c10_cuda torch_cuda)
  find_library(KALO_LIB_${_lib} ${_lib} PATHS ${KALO_TORCH_DIR}/lib NO_DEFAULT_PATH REQUIRED)
  target_link_libraries(kalo_torch INTERFACE ${KALO_LIB_${_lib}})
endforeach()

# nvcc keeps its intermediate files (the PTX and machine code of every
# architecture) here, one folder per module, for scripts/check_gpu_kernels.py.
set(KALO_GPU_KEEP_DIR "${CMAKE_BINARY_DIR}/nvcc-keep" CACHE PATH
    "Where nvcc keeps the PTX and machine code of each module")
# -Xptxas -v in every nvcc command: ptxas's resource report in the build log.
option(KALO_GPU_PTXAS_VERBOSE "Print ptxas's resource report while building" OFF)

# The flags PyTorch's own extension builder gives nvcc: CUDA's half and
# bfloat16 operators and conversions are hidden so that c10::Half and
# c10::BFloat16 convert without ambiguity, and c10's constexpr functions may
# be called from device code.
set(KALO_CUDA_FLAGS
  -D__CUDA_NO_HALF_OPERATORS__
  -D__CUDA_NO_HALF_CONVERSIONS__
  -D__CUDA_NO_BFLOAT16_CONVERSIONS__
  -D__CUDA_NO_HALF2_OPERATORS__
  --expt-relaxed-constexpr)

function(kalo_target_kernels target)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
                              PROPERTIES LANGUAGE CUDA)
  set(_keep "${KALO_GPU_KEEP_DIR}/${target}")
  file(MAKE_DIRECTORY "${_keep}")
  set(_flags ${KALO_CUDA_FLAGS} --keep --keep-dir=${_keep})
  if(KALO_GPU_PTXAS_VERBOSE)
    list(APPEND _flags -Xptxas=-v)
  endif()
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:${_flags}>)
  target_link_libraries(${target} PRIVATE CUDA::cudart)
  set_target_properties(${target} PROPERTIES
    CUDA_ARCHITECTURES "${CMAKE_CUDA_ARCHITECTURES}"
    INSTALL_RPATH "${KALO_INSTALL_RPATH};$ORIGIN/nvidia/cu${_kalo_torch_cuda_major}/lib")
endfunction()
