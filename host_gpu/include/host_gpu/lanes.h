// Several elements of one GPU thread's work computed at once. Per-element
// device code written over a value type V (reading it through to_float and
// writing it through from_float<V>) runs on V = Lanes<T, N> as it does on T,
// lane by lane: every operation rounds each lane as the scalar operation
// rounds its one value, and the math functions have the bits of their scalar
// forms.
#pragma once

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include "host_gpu/device.h"
#include "host_gpu/vector_math.h"

namespace host_gpu {

template <typename T, int N>
struct Lanes {
  T v[N];
};

#define HOST_GPU_LANES_OPERATOR(op)                                       \
  template <int N>                                                        \
  inline Lanes<float, N> operator op(const Lanes<float, N>& a,            \
                                     const Lanes<float, N>& b) {          \
    Lanes<float, N> r;                                                    \
    for (int i = 0; i < N; ++i) r.v[i] = a.v[i] op b.v[i];                \
    return r;                                                             \
  }                                                                       \
  template <int N>                                                        \
  inline Lanes<float, N> operator op(const Lanes<float, N>& a, float b) { \
    Lanes<float, N> r;                                                    \
    for (int i = 0; i < N; ++i) r.v[i] = a.v[i] op b;                     \
    return r;                                                             \
  }                                                                       \
  template <int N>                                                        \
  inline Lanes<float, N> operator op(float a, const Lanes<float, N>& b) { \
    Lanes<float, N> r;                                                    \
    for (int i = 0; i < N; ++i) r.v[i] = a op b.v[i];                     \
    return r;                                                             \
  }
HOST_GPU_LANES_OPERATOR(+)
HOST_GPU_LANES_OPERATOR(-)
HOST_GPU_LANES_OPERATOR(*)
HOST_GPU_LANES_OPERATOR(/)
#undef HOST_GPU_LANES_OPERATOR

template <int N>
inline Lanes<float, N> operator-(const Lanes<float, N>& a) {
  Lanes<float, N> r;
  for (int i = 0; i < N; ++i) r.v[i] = -a.v[i];
  return r;
}

// The element type's value as float: static_cast<float>, lane by lane.
template <typename T>
inline float to_float(const T& x) {
  return static_cast<float>(x);
}
template <typename T, int N>
inline Lanes<float, N> to_float(const Lanes<T, N>& x) {
  Lanes<float, N> r;
  for (int i = 0; i < N; ++i) r.v[i] = static_cast<float>(x.v[i]);
  return r;
}
// c10's half conversion is costly one value at a time.
template <int N>
inline Lanes<float, N> to_float(const Lanes<c10::Half, N>& x) {
  Lanes<float, N> r;
  math::half_to_float_n(x.v, r.v, N);
  return r;
}

// A float value rounded to the element type: static_cast<T>, lane by lane.
template <typename T>
struct FromFloat {
  static T from(float x) { return static_cast<T>(x); }
};
template <typename T, int N>
struct FromFloat<Lanes<T, N>> {
  static Lanes<T, N> from(const Lanes<float, N>& x) {
    Lanes<T, N> r;
    for (int i = 0; i < N; ++i) r.v[i] = static_cast<T>(x.v[i]);
    return r;
  }
};
template <int N>
struct FromFloat<Lanes<c10::Half, N>> {
  static Lanes<c10::Half, N> from(const Lanes<float, N>& x) {
    Lanes<c10::Half, N> r;
    math::float_to_half_n(x.v, r.v, N);
    return r;
  }
};
template <typename T, typename F>
inline T from_float(const F& x) {
  return FromFloat<T>::from(x);
}

namespace math {
// The array forms pay off from 4 lanes on; fewer are computed one by one.
template <float (*scalar)(float), void (*array)(const float*, float*, int),
          int N>
inline Lanes<float, N> lane_by_lane(const Lanes<float, N>& x) {
  Lanes<float, N> r;
  if constexpr (N >= 4) {
    array(x.v, r.v, N);
  } else {
    for (int i = 0; i < N; ++i) r.v[i] = scalar(x.v[i]);
  }
  return r;
}
template <int N>
inline Lanes<float, N> expf(const Lanes<float, N>& x) {
  return lane_by_lane<expf, expf_n>(x);
}
template <int N>
inline Lanes<float, N> erff(const Lanes<float, N>& x) {
  return lane_by_lane<erff, erff_n>(x);
}
template <int N>
inline Lanes<float, N> tanhf(const Lanes<float, N>& x) {
  return lane_by_lane<tanhf, tanhf_n>(x);
}
}  // namespace math

// results[k] = f(xs[k], ys[k]) for the N elements of a slot, computed as one
// call of f on lanes.
template <int N, typename T, typename F>
inline void map_lanes(const T* xs, const T* ys, T* results, F&& f) {
  Lanes<T, N> x, y;
  for (int k = 0; k < N; ++k) x.v[k] = xs[k], y.v[k] = ys[k];
  const Lanes<T, N> r = f(x, y);
  for (int k = 0; k < N; ++k) results[k] = r.v[k];
}

}  // namespace host_gpu
