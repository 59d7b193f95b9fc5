// The carry chains of the wide-integer arithmetic for any word type W: the
// CPU device's scalar path (W = unsigned int) and its lane path (W = a lane
// vector, whose 32-bit primitives cpudevice/lanes-inl.h gives under the
// same names).  The carry of a chain is a local value `cy` of type
// tq_carry<W> (0 or 1 here, a lane mask there) that the primitives pass
// along.  Each function computes exactly what its PTX block in
// tf_chains_ptx.inc.h computes.
//
// No include guard: tf_arith.inc.h includes it inside each width's namespace.

// res = a - b modulo 2^96
template <class W>
__device__ __forceinline__ void sub_96(int96_t<W> *res, int96_t<W> a, int96_t<W> b) {
  tq_carry<W> cy;
  const W r0 = __sub_cc(a.w0, b.w0, cy);
  const W r1 = __subc_cc(a.w1, b.w1, cy);
  const W r2 = __subc(a.w2, b.w2, cy);
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
}

// In-place subtraction of a 4-word value from four consecutive words.
template <class W>
__device__ __forceinline__ void sub_4w(W &x0, W &x1, W &x2, W &x3, W y0, W y1, W y2, W y3) {
  tq_carry<W> cy;
  x0 = __sub_cc(x0, y0, cy);
  x1 = __subc_cc(x1, y1, cy);
  x2 = __subc_cc(x2, y2, cy);
  x3 = __subc(x3, y3, cy);
}

// In-place subtraction of a 3-word value from three consecutive words.
template <class W>
__device__ __forceinline__ void sub_3w(W &x0, W &x1, W &x2, W y0, W y1, W y2) {
  tq_carry<W> cy;
  x0 = __sub_cc(x0, y0, cy);
  x1 = __subc_cc(x1, y1, cy);
  x2 = __subc(x2, y2, cy);
}

// n3:n2:n1:n0 = q·(f2:f1:f0), exact (at most 128 bits)
template <class W>
__device__ __forceinline__ void mul_96_32(W &n0, W &n1, W &n2, W &n3, W q, W f0, W f1, W f2) {
  tq_carry<W> cy;
  n0 = __umul32(q, f0);
  n1 = __umul32(q, f1);
  n2 = __umul32(q, f2);
  n1 = __umad32hi_cc(q, f0, n1, cy);
  n2 = __umad32hic_cc(q, f1, n2, cy);
  n3 = __umad32hic(q, f2, W(0u), cy);
}

// n2:n1:n0 = q·(f1:f0), exact (at most 96 bits)
template <class W>
__device__ __forceinline__ void mul_64_32(W &n0, W &n1, W &n2, W q, W f0, W f1) {
  tq_carry<W> cy;
  n0 = __umul32(q, f0);
  n1 = __umul32(q, f1);
  n1 = __umad32hi_cc(q, f0, n1, cy);
  n2 = __umad32hic(q, f1, W(0u), cy);
}

// x3:x2:x1:x0 = m·(x3:x2:x1:x0) modulo 2^128
template <class W>
__device__ __forceinline__ void mul_128_32(W &x0, W &x1, W &x2, W &x3, W m) {
  tq_carry<W> cy;
  const W r0 = __umul32(x0, m);
  W r1 = __umul32(x1, m);
  W r2 = __umul32(x2, m);
  W r3 = __umul32(x3, m);
  r1 = __umad32hi_cc(x0, m, r1, cy);
  r2 = __umad32hic_cc(x1, m, r2, cy);
  r3 = __umad32hic(x2, m, r3, cy);
  x0 = r0;
  x1 = r1;
  x2 = r2;
  x3 = r3;
}

// res = a², all six words; exact while a < 2^95 (2·a.w2 is taken mod 2^32).
template <class W>
__device__ __forceinline__ void square_96_192(int192_t<W> *res, int96_t<W> a) {
  tq_carry<W> cy;
  const W b2 = a.w2 + a.w2;
  W t0 = __umul32(a.w0, a.w1);
  W t1 = __umul32hi(a.w0, a.w1);
  t0 = __add_cc(t0, t0, cy);
  t1 = __addc_cc(t1, t1, cy);
  const W t2 = __addc(W(0u), W(0u), cy);
  const W r0 = __umul32(a.w0, a.w0);
  W r1 = __umul32hi(a.w0, a.w0);
  W r2 = __umul32(a.w1, a.w1);
  W r3 = __umul32hi(a.w1, a.w1);
  W r4 = __umul32(a.w2, a.w2);
  W r5 = __umul32hi(a.w2, a.w2);
  r1 = __add_cc(r1, t0, cy);
  r2 = __addc_cc(r2, t1, cy);
  r3 = __addc_cc(r3, t2, cy);
  r4 = __addc_cc(r4, W(0u), cy);
  r5 = __addc(r5, W(0u), cy);
  r2 = __umad32_cc(a.w0, b2, r2, cy);
  r3 = __umad32hic_cc(a.w0, b2, r3, cy);
  r4 = __addc_cc(r4, W(0u), cy);
  r5 = __addc(r5, W(0u), cy);
  r3 = __umad32_cc(a.w1, b2, r3, cy);
  r4 = __umad32hic_cc(a.w1, b2, r4, cy);
  r5 = __addc(r5, W(0u), cy);
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
  res->w3 = r3;
  res->w4 = r4;
  res->w5 = r5;
}

// w0…w4 of res = a² modulo 2^160 (exact for a < 2^80); res->w5 is not written.
template <class W>
__device__ __forceinline__ void square_96_160(int192_t<W> *res, int96_t<W> a) {
  tq_carry<W> cy;
  const W b2 = a.w2 + a.w2;
  W t0 = __umul32(a.w0, a.w1);
  W t1 = __umul32hi(a.w0, a.w1);
  t0 = __add_cc(t0, t0, cy);
  t1 = __addc_cc(t1, t1, cy);
  const W t2 = __addc(W(0u), W(0u), cy);
  const W r0 = __umul32(a.w0, a.w0);
  W r1 = __umul32hi(a.w0, a.w0);
  W r2 = __umul32(a.w1, a.w1);
  W r3 = __umul32hi(a.w1, a.w1);
  W r4 = __umul32(a.w2, a.w2);
  r1 = __add_cc(r1, t0, cy);
  r2 = __addc_cc(r2, t1, cy);
  r3 = __addc_cc(r3, t2, cy);
  r4 = __addc(r4, W(0u), cy);
  r2 = __umad32_cc(a.w0, b2, r2, cy);
  r3 = __umad32hic_cc(a.w0, b2, r3, cy);
  r4 = __addc(r4, W(0u), cy);
  r3 = __umad32_cc(a.w1, b2, r3, cy);
  r4 = __umad32hic(a.w1, b2, r4, cy);
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
  res->w3 = r3;
  res->w4 = r4;
}

// w0…w3 of res = (a.w1·2^32 + a.w0)²; a.w2 is not used, w4 and w5 not written.
template <class W>
__device__ __forceinline__ void square_96_128(int192_t<W> *res, int96_t<W> a) {
  tq_carry<W> cy;
  W t0 = __umul32(a.w0, a.w1);
  W t1 = __umul32hi(a.w0, a.w1);
  t0 = __add_cc(t0, t0, cy);
  t1 = __addc_cc(t1, t1, cy);
  const W t2 = __addc(W(0u), W(0u), cy);
  const W r0 = __umul32(a.w0, a.w0);
  W r1 = __umul32hi(a.w0, a.w0);
  W r2 = __umul32(a.w1, a.w1);
  W r3 = __umul32hi(a.w1, a.w1);
  r1 = __add_cc(r1, t0, cy);
  r2 = __addc_cc(r2, t1, cy);
  r3 = __addc(r3, t2, cy);
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
  res->w3 = r3;
}

// k = k_start (64 bits) + 4620·offset, the carry going into the high word.
template <class W>
__device__ __forceinline__ void make_k(W &k0, W &k1, int96 k_start, W offset) {
  tq_carry<W> cy;
  k0 = __umad32_cc(offset, W(static_cast<unsigned int>(CLASS_COUNT)), W(k_start.w0), cy);
  k1 = __umad32hic(offset, W(static_cast<unsigned int>(CLASS_COUNT)), W(k_start.w1), cy);
}

// f = 2·exp·k + 1 modulo 2^96, k = k_start + 4620·offset (one table entry)
template <class W>
__device__ __forceinline__ void create_FC96(int96_t<W> *f, unsigned int exp, int96 k_start, W offset) {
  tq_carry<W> cy;
  W k0, k1;
  make_k(k0, k1, k_start, offset);
  const W e2(exp << 1);  // 2·exp modulo 2^32; bit 32 is added below
  const W f0 = __umul32(e2, k0);
  W f1 = __umul32(e2, k1);
  f1 = __umad32hi_cc(e2, k0, f1, cy);
  W f2 = __umad32hic(e2, k1, W(0u), cy);
  if (exp & 0x80000000u) {
    f1 = __add_cc(f1, k0, cy);
    f2 = __addc(f2, k1, cy);
  }
  f->w0 = f0 + 1u;  // the product is even: no carry
  f->w1 = f1;
  f->w2 = f2;
}

// fbase = 2·exp·k + 1 modulo 2^96, k = k_start + 4620·bit_offset (once per thread)
template <class W>
__device__ __forceinline__ void create_fbase96(int96_t<W> *fbase, int96 k_start, unsigned int exp, W bit_offset) {
  tq_carry<W> cy;
  W k0, k1;
  make_k(k0, k1, k_start, bit_offset);
  const W e(exp);
  W p0 = __umul32(e, k0);
  W p1 = __umul32(e, k1);
  p1 = __umad32hi_cc(e, k0, p1, cy);
  W p2 = __umad32hic(e, k1, W(0u), cy);
  p0 = __add_cc(p0, p0, cy);
  p1 = __addc_cc(p1, p1, cy);
  p2 = __addc(p2, p2, cy);
  fbase->w0 = p0 + 1u;  // doubled: even, no carry
  fbase->w1 = p1;
  fbase->w2 = p2;
}

// f = fbase + exp·(9240·delta mod 2^32) (once per candidate)
template <class W>
__device__ __forceinline__ void create_FC96_mad(int96_t<W> *f, unsigned int exp, int96_t<W> fbase, W delta) {
  tq_carry<W> cy;
  const W m = delta * (2u * CLASS_COUNT);
  const W e(exp);
  const W f0 = __umad32_cc(e, m, fbase.w0, cy);
  const W f1 = __umad32hic_cc(e, m, fbase.w1, cy);
  const W f2 = __addc(fbase.w2, W(0u), cy);
  f->w0 = f0;
  f->w1 = f1;
  f->w2 = f2;
}
