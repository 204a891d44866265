// Runs the threads of one block on the calling host thread, on its own
// stack, as the plain loop compiled with the kernel (BlockBody). A fault in
// device code ends the block by unwinding that loop: run_block throws it as a
// BlockFault, which only the runtime's loop over the blocks catches.
#pragma once

#include <string>

#include "host_gpu/device.h"

namespace host_gpu {

struct BlockFault {
  Error error;
  std::string message;
};

void run_block(BlockBody body, void** args, dim3 grid, dim3 block,
               uint3 block_idx);

}  // namespace host_gpu
