/*
 * Launches kernels on the host: launch_kernel looks a stub up in a registry filled through
 * register_image and register_function, checks the launch's shape, then runs its blocks with
 * run_block under at::parallel_for. A refused launch returns its error, while a faulted one
 * throws; both also leave the error in a per-thread slot for get_last_error. Refused, faulted and
 * completed launches alike go into a bounded record. Registry and record are process-wide, each
 * behind its own mutex; the device, the last error and the pending call configuration belong to
 * the calling thread. The C functions at the end expose this state.
 */
#include "host_gpu/runtime.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "block_runner.h"
#include "fork_join_for_tsan.h"

namespace host_gpu {

// A stream is only an id: the blocks have finished by the time launch_kernel returns, so there is
// no queue to hold.
struct StreamState {
  int id;
};

namespace {

// --- registration -----------------------------------------------------------

struct Image {
  std::string module;
  // Filled in step with stubs: functions[i] and stubs[i] come from the same register_function
  // call. The names serve the C queries, the stubs tell unregister_image which map entries to
  // erase.
  std::vector<std::string> functions;
  std::vector<const void*> stubs;
};

struct Function {
  std::string name;
  BlockBody body;
};

// The mutex guards the containers and the refused name. A Function itself is not changed once
// registered, so launch_kernel may go on using one after it has let go of the lock.
struct Registry {
  std::mutex mutex;
  std::vector<Image*> images;
  // Points into all_functions, which must stay a container whose push_back leaves existing
  // elements in place; a vector would move them and leave these pointers dangling.
  std::unordered_map<const void*, const Function*> functions;
  // Every function ever registered, never freed, so that the launch record
  // may point at their names.
  std::deque<Function> all_functions;
  // The name of the instance whose launches are refused, for tests.
  std::string refused;
};

// Never destroyed: shared objects unregister from their own destructors,
// which may run after this library's.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// --- launch record ----------------------------------------------------------

constexpr std::size_t kRecordLimit = 10000;

// One launch, kept as cheaply as a launch can be kept: the name is the
// registered function's, the message is made only for refusals and faults.
struct LaunchEntry {
  const char* kernel;
  dim3 grid, block;
  std::size_t shared_mem;
  int stream;
  int status;  // 0 ran, 1 refused, 2 faulted
  Error error;
  std::string message;
};

struct Record {
  std::mutex mutex;
  std::deque<LaunchEntry> launches;
};

Record& record() {
  static Record* r = new Record;
  return *r;
}

// At the limit the oldest launch makes room for the new one, so index 0 is the oldest still kept
// and earlier indices shift once the record is full.
void append(LaunchEntry&& entry) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.launches.size() == kRecordLimit) r.launches.pop_front();
  r.launches.push_back(std::move(entry));
}

// --- errors, devices, streams -----------------------------------------------

thread_local Error t_last_error = Error::success;

// A launch that succeeds does not come through here, so an earlier error stays pending until
// get_last_error takes it.
void set_error(Error e) { t_last_error = e; }

thread_local int t_device = 0;
StreamState g_default_stream{0};

struct CallConfiguration {
  dim3 grid, block;
  std::size_t shared_mem = 0;
  stream_t stream = nullptr;
  bool pushed = false;
};
// One slot per thread, not a stack: a second push before the pop replaces the first configuration.
thread_local CallConfiguration t_config;

}  // namespace

int get_device() { return t_device; }
void set_device(int device) {
  // Device 0 is the only one; any other number records an error and leaves the current device as
  // it was.
  if (device != 0) {
    set_error(Error::invalid_configuration);
    return;
  }
  t_device = device;
}
stream_t current_stream(int) { return &g_default_stream; }
// A null stream counts as the default stream, whose id is 0 as well.
int stream_id(stream_t stream) { return stream ? stream->id : 0; }

int push_call_configuration(dim3 grid, dim3 block, std::size_t shared_mem,
                            stream_t stream) {
  t_config = {grid, block, shared_mem, stream, true};
  return 0;
}

// The outputs are written whether or not a push is pending; the return value tells the two apart,
// 0 for a pushed configuration and 1 for none. The pop clears only the flag.
int pop_call_configuration(dim3* grid, dim3* block, std::size_t* shared_mem,
                           stream_t* stream) {
  *grid = t_config.grid;
  *block = t_config.block;
  *shared_mem = t_config.shared_mem;
  *stream = t_config.stream;
  const bool was_pushed = t_config.pushed;
  t_config.pushed = false;
  return was_pushed ? 0 : 1;
}

// Reading takes the error: a second call with nothing failing in between returns success.
Error get_last_error() {
  const Error error = t_last_error;
  t_last_error = Error::success;
  return error;
}

const char* error_string(Error error) {
  switch (error) {
    case Error::success: return "no error";
    case Error::memory_allocation: return "out of memory";
    case Error::invalid_configuration: return "invalid configuration argument";
    case Error::invalid_device_function: return "invalid device function";
    case Error::no_kernel_image:
      return "no kernel image is available for execution on the device";
    case Error::misaligned_address: return "misaligned address";
    case Error::barrier_divergence: return "barrier divergence";
  }
  // Reached by a value outside the cases above, such as an integer cast to Error.
  return "unknown error";
}

namespace {

// Decides whether a launch may run. The caller goes by *error, not by the text; it starts as
// invalid_configuration, so the shape checks below need only return their reason. run_blocks
// relies on what passes here: a known function, and no zero dimension in grid or block.
std::string refusal(dim3 grid, dim3 block, std::size_t shared_mem,
                    const Function* function, bool refused, Error* error) {
  *error = Error::invalid_configuration;
  const unsigned long long threads =
      1ull * block.x * block.y * block.z;
  if (function == nullptr) {
    *error = Error::invalid_device_function;
    return "no kernel instance is registered under this launch stub";
  }
  if (refused) {
    *error = Error::no_kernel_image;
    return "refused for a test: no kernel image for this device";
  }
  if (grid.x == 0 || grid.y == 0 || grid.z == 0) return "empty grid";
  if (threads == 0) return "empty block";
  // The total and the single axes are both bounded: 32 x 32 x 1 is exactly 1024 and passes, while
  // 1 x 1 x 65 has few threads but is too deep in z.
  if (threads > 1024 || block.x > 1024 || block.y > 1024 || block.z > 64) {
    return "block of " + std::to_string(threads) +
           " threads; at most 1024 are allowed";
  }
  if (grid.x > 2147483647u || grid.y > 65535u || grid.z > 65535u) {
    return "grid beyond the device's limits";
  }
  if (shared_mem != 0) return "dynamic shared memory is not provided";
  *error = Error::success;
  return {};
}

// Blocks are handed to PyTorch's intra-op threads in chunks of at least this
// many GPU threads; parallel_for runs a launch of fewer on the calling
// thread, without waking the pool.
constexpr std::int64_t kThreadsPerTask = 2048;

// Runs every block; a block that faults stops the blocks not yet started,
// and the first fault is the launch's. Faults are caught for each block, so
// that none leaves the range function of parallel_for.
void run_blocks(const Function& function, void** args, dim3 grid, dim3 block,
                BlockFault* first_fault, uint3* faulted_block) {
  // Cannot overflow: the largest grid that refusal() lets through, 2147483647 x 65535 x 65535, is
  // still below 2^63.
  const std::int64_t blocks = std::int64_t{grid.x} * grid.y * grid.z;
  const std::int64_t threads_per_block = std::int64_t{block.x} * block.y * block.z;
  // Blocks of 256 threads give a grain of 8 blocks, blocks of 1024 a grain of 2. The division
  // relies on refusal() having turned empty blocks away.
  const std::int64_t grain = std::max<std::int64_t>(1, kThreadsPerTask / threads_per_block);
  std::atomic<bool> failed{false};
  std::mutex fault_mutex;
  // ThreadSanitizer is told of the region's fork and join on separate
  // addresses, since the ranges are not ordered among themselves; the fork's
  // is static, so that a thread of the team reads nothing shared to find it.
  static char forked;
  char joined;
  auto run_range = [&](std::int64_t begin, std::int64_t end) {
    announce_acquire(&forked);
    // The relaxed load only serves to stop early: blocks already running on other threads finish,
    // and the fault's details are read after parallel_for has returned.
    for (std::int64_t b = begin; b < end && !failed.load(std::memory_order_relaxed); ++b) {
      // x runs fastest, then y, then z. In a 4 x 3 x 2 grid block 17 is (1, 1, 1), since 17 = 1 +
      // 4 * 1 + 12 * 1.
      const uint3 idx{static_cast<unsigned>(b % grid.x),
                      static_cast<unsigned>((b / grid.x) % grid.y),
                      static_cast<unsigned>(b / (std::int64_t{grid.x} * grid.y))};
      try {
        run_block(function.body, args, grid, block, idx);
      } catch (BlockFault& fault) {
        std::lock_guard<std::mutex> lock(fault_mutex);
        // First means first to get here, not lowest block index; later faults of the same launch
        // are dropped.
        if (!failed.exchange(true)) {
          *first_fault = std::move(fault);
          *faulted_block = idx;
        }
      }
    }
    announce_release(&joined);
  };
  announce_release(&forked);
  at::parallel_for(0, blocks, grain, run_range);
  announce_acquire(&joined);
}

}  // namespace

// Returns success or the reason for a refusal, but leaves by exception after a fault in a block.
// The launch is recorded in each of these cases, before control goes back to the caller.
Error launch_kernel(const void* stub, dim3 grid, dim3 block, void** args,
                    std::size_t shared_mem, stream_t stream) {
  const Function* function = nullptr;
  bool refused = false;
  {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.functions.find(stub);
    if (it != reg.functions.end()) {
      function = it->second;
      // An empty refused name means that no kernel is refused.
      refused = !reg.refused.empty() && reg.refused == function->name;
    }
  }

  // Only the name's pointer is stored, which stays valid even after the image is unregistered,
  // because all_functions keeps the string.
  LaunchEntry entry{function ? function->name.c_str() : "<unregistered>",
                    grid, block, shared_mem, stream_id(stream), 0,
                    Error::success, {}};
  Error error = Error::success;
  std::string why = refusal(grid, block, shared_mem, function, refused, &error);
  if (error != Error::success) {
    entry.status = 1;
    entry.error = error;
    entry.message = std::move(why);
    append(std::move(entry));
    set_error(error);
    return error;
  }

  BlockFault fault{Error::success, {}};
  uint3 faulted_block{};
  run_blocks(*function, args, grid, block, &fault, &faulted_block);
  // run_blocks writes the fault only when a block threw, so an untouched success means that all
  // blocks ran.
  if (fault.error == Error::success) {
    append(std::move(entry));
    return Error::success;
  }
  entry.status = 2;
  entry.error = fault.error;
  entry.message = "block (" + std::to_string(faulted_block.x) + ", " +
                  std::to_string(faulted_block.y) + ", " +
                  std::to_string(faulted_block.z) + "): " + fault.message;
  // Built before the entry is moved into the record, since it quotes the entry's message.
  const std::string report = "the kernel " + function->name + " faulted (error " +
                             std::to_string(static_cast<int>(fault.error)) +
                             ") in " + entry.message;
  append(std::move(entry));
  set_error(fault.error);
  // Throws. The record and the last error are already set, so both can still be read by whoever
  // catches it.
  TORCH_CHECK(false, report);
}

// The handle is the Image itself, owned by the registry until unregister_image deletes it. A null
// module name is kept as an empty one.
ImageHandle register_image(const char* module) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto* image = new Image{module ? module : "", {}, {}};
  reg.images.push_back(image);
  return image;
}

void register_function(ImageHandle handle, const void* stub, const char* name,
                       BlockBody body) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto* image = static_cast<Image*>(handle);
  image->functions.emplace_back(name);
  image->stubs.push_back(stub);
  reg.all_functions.push_back(Function{name, body});
  // A stub registered again leads to the newer function from now on; the older entry stays in
  // all_functions.
  reg.functions[stub] = &reg.all_functions.back();
}

// Takes the image's stubs out of the map, so that launching one afterwards is refused as an
// invalid device function. The handle is dead after this call.
void unregister_image(ImageHandle handle) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto* image = static_cast<Image*>(handle);
  for (const void* stub : image->stubs) reg.functions.erase(stub);
  reg.images.erase(std::remove(reg.images.begin(), reg.images.end(), image),
                   reg.images.end());
  delete image;
}

}  // namespace host_gpu

// --- the C view -------------------------------------------------------------

using host_gpu::record;
using host_gpu::registry;

extern "C" {

int host_gpu_launch_count(void) {
  auto& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  return static_cast<int>(r.launches.size());
}

// Copies one launch out, the oldest at index 0. An index out of range gives -1 and leaves *out
// alone; names and messages too long for their arrays are cut short.
int host_gpu_launch_get(int index, host_gpu_launch* out) {
  auto& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (index < 0 || index >= static_cast<int>(r.launches.size())) return -1;
  // The reference holds only under the lock, as another thread's launch may push this entry out of
  // the record.
  const host_gpu::LaunchEntry& e = r.launches[index];
  *out = host_gpu_launch{};
  std::snprintf(out->kernel, sizeof out->kernel, "%s", e.kernel);
  out->grid[0] = e.grid.x, out->grid[1] = e.grid.y, out->grid[2] = e.grid.z;
  out->block[0] = e.block.x, out->block[1] = e.block.y, out->block[2] = e.block.z;
  out->shared_mem = e.shared_mem;
  out->stream = e.stream;
  out->status = e.status;
  out->error = static_cast<int>(e.error);
  std::snprintf(out->message, sizeof out->message, "%s", e.message.c_str());
  return 0;
}

void host_gpu_launch_clear(void) {
  auto& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.launches.clear();
}

int host_gpu_image_count(const char* module) {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return static_cast<int>(std::count_if(
      reg.images.begin(), reg.images.end(),
      [&](const auto* image) { return image->module == module; }));
}

int host_gpu_function_count(const char* module) {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  int n = 0;
  for (const auto* image : reg.images) {
    if (image->module == module) n += static_cast<int>(image->functions.size());
  }
  return n;
}

// The index counts through all images of that module name in registration order. With images of 3
// and 2 functions, index 4 skips the first, becomes 1 and names the second image's last function.
int host_gpu_function_name(const char* module, int index, char* out, int size) {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (const auto* image : reg.images) {
    if (image->module != module) continue;
    if (index < static_cast<int>(image->functions.size())) {
      std::snprintf(out, static_cast<std::size_t>(size), "%s",
                    image->functions[index].c_str());
      return 0;
    }
    index -= static_cast<int>(image->functions.size());
  }
  return -1;
}

int host_gpu_get_last_error(void) {
  return static_cast<int>(host_gpu::get_last_error());
}

// Looks at the calling thread's slot only, and leaves it pending.
int host_gpu_pending_configuration(void) {
  return host_gpu::t_config.pushed ? 1 : 0;
}

// Matches the whole registered name, one name at a time: a new call replaces the previous one, and
// null or an empty string lifts the refusal.
void host_gpu_refuse_launches_of(const char* kernel) {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.refused = kernel ? kernel : "";
}

}  // extern "C"
