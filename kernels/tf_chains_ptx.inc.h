// The carry chains of the wide-integer arithmetic on the GPU: one inline PTX
// block per chain, so that nothing the compiler schedules can clobber the
// carry flag between its instructions.  Plain 32-bit words only; the same
// functions for any word type are in tf_chains.inc.h.
//
// Most blocks write an output before they have read all their inputs.  Such
// an output is an early clobber ("=&r"): without it nvcc may, and does, give
// the output the register of an input that the block still reads (the
// squarings then read a.w0 after lo(w0·w0) has overwritten it).  An output
// written by the instruction that reads the last inputs, or that only later
// instructions of the block read, may share a register and stays "=r"; the
// in-place "+r" operands are their own inputs.  The tests run the PTX that
// nvcc emits for these blocks, not just their C++ twins.
//
// No include guard: tf_arith.inc.h includes it inside each width's namespace.

// res = a - b modulo 2^96
__device__ __forceinline__ void sub_96(int96 *res, int96 a, int96 b) {
  unsigned int r0, r1, r2;
  asm("sub.cc.u32  %0, %3, %6;\n\t"
      "subc.cc.u32 %1, %4, %7;\n\t"
      "subc.u32    %2, %5, %8;"
      : "=&r"(r0), "=&r"(r1), "=r"(r2)
      : "r"(a.w0), "r"(a.w1), "r"(a.w2), "r"(b.w0), "r"(b.w1), "r"(b.w2));
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
}

// In-place subtraction of a 4-word value from four consecutive words.
__device__ __forceinline__ void sub_4w(unsigned int &x0, unsigned int &x1, unsigned int &x2, unsigned int &x3,
                                       unsigned int y0, unsigned int y1, unsigned int y2, unsigned int y3) {
  asm("sub.cc.u32  %0, %0, %4;\n\t"
      "subc.cc.u32 %1, %1, %5;\n\t"
      "subc.cc.u32 %2, %2, %6;\n\t"
      "subc.u32    %3, %3, %7;"
      : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3)
      : "r"(y0), "r"(y1), "r"(y2), "r"(y3));
}

// In-place subtraction of a 3-word value from three consecutive words.
__device__ __forceinline__ void sub_3w(unsigned int &x0, unsigned int &x1, unsigned int &x2, unsigned int y0,
                                       unsigned int y1, unsigned int y2) {
  asm("sub.cc.u32  %0, %0, %3;\n\t"
      "subc.cc.u32 %1, %1, %4;\n\t"
      "subc.u32    %2, %2, %5;"
      : "+r"(x0), "+r"(x1), "+r"(x2)
      : "r"(y0), "r"(y1), "r"(y2));
}

// n3:n2:n1:n0 = q·(f2:f1:f0), exact (at most 128 bits)
__device__ __forceinline__ void mul_96_32(unsigned int &n0, unsigned int &n1, unsigned int &n2, unsigned int &n3,
                                          unsigned int q, unsigned int f0, unsigned int f1, unsigned int f2) {
  asm("mul.lo.u32     %0, %4, %5;\n\t"
      "mul.lo.u32     %1, %4, %6;\n\t"
      "mul.lo.u32     %2, %4, %7;\n\t"
      "mad.hi.cc.u32  %1, %4, %5, %1;\n\t"
      "madc.hi.cc.u32 %2, %4, %6, %2;\n\t"
      "madc.hi.u32    %3, %4, %7, 0;"
      : "=&r"(n0), "=&r"(n1), "=&r"(n2), "=r"(n3)
      : "r"(q), "r"(f0), "r"(f1), "r"(f2));
}

// n2:n1:n0 = q·(f1:f0), exact (at most 96 bits)
__device__ __forceinline__ void mul_64_32(unsigned int &n0, unsigned int &n1, unsigned int &n2, unsigned int q,
                                          unsigned int f0, unsigned int f1) {
  asm("mul.lo.u32     %0, %3, %4;\n\t"
      "mul.lo.u32     %1, %3, %5;\n\t"
      "mad.hi.cc.u32  %1, %3, %4, %1;\n\t"
      "madc.hi.u32    %2, %3, %5, 0;"
      : "=&r"(n0), "=&r"(n1), "=r"(n2)
      : "r"(q), "r"(f0), "r"(f1));
}

// x3:x2:x1:x0 = m·(x3:x2:x1:x0) modulo 2^128
__device__ __forceinline__ void mul_128_32(unsigned int &x0, unsigned int &x1, unsigned int &x2, unsigned int &x3,
                                           unsigned int m) {
  unsigned int r0, r1, r2, r3;
  asm("mul.lo.u32     %0, %4, %8;\n\t"
      "mul.lo.u32     %1, %5, %8;\n\t"
      "mul.lo.u32     %2, %6, %8;\n\t"
      "mul.lo.u32     %3, %7, %8;\n\t"
      "mad.hi.cc.u32  %1, %4, %8, %1;\n\t"
      "madc.hi.cc.u32 %2, %5, %8, %2;\n\t"
      "madc.hi.u32    %3, %6, %8, %3;"
      : "=&r"(r0), "=&r"(r1), "=&r"(r2), "=&r"(r3)
      : "r"(x0), "r"(x1), "r"(x2), "r"(x3), "r"(m));
  x0 = r0;
  x1 = r1;
  x2 = r2;
  x3 = r3;
}

// res = a², all six words; exact while a < 2^95 (2·a.w2 is taken mod 2^32).
__device__ __forceinline__ void square_96_192(int192 *res, int96 a) {
  unsigned int r0, r1, r2, r3, r4, r5;
  asm("{\n\t"
      ".reg .u32 t0, t1, t2, b2;\n\t"
      "add.u32        b2, %8, %8;\n\t"
      "mul.lo.u32     t0, %6, %7;\n\t"
      "mul.hi.u32     t1, %6, %7;\n\t"
      "add.cc.u32     t0, t0, t0;\n\t"
      "addc.cc.u32    t1, t1, t1;\n\t"
      "addc.u32       t2, 0, 0;\n\t"
      "mul.lo.u32     %0, %6, %6;\n\t"
      "mul.hi.u32     %1, %6, %6;\n\t"
      "mul.lo.u32     %2, %7, %7;\n\t"
      "mul.hi.u32     %3, %7, %7;\n\t"
      "mul.lo.u32     %4, %8, %8;\n\t"
      "mul.hi.u32     %5, %8, %8;\n\t"
      "add.cc.u32     %1, %1, t0;\n\t"
      "addc.cc.u32    %2, %2, t1;\n\t"
      "addc.cc.u32    %3, %3, t2;\n\t"
      "addc.cc.u32    %4, %4, 0;\n\t"
      "addc.u32       %5, %5, 0;\n\t"
      "mad.lo.cc.u32  %2, %6, b2, %2;\n\t"
      "madc.hi.cc.u32 %3, %6, b2, %3;\n\t"
      "addc.cc.u32    %4, %4, 0;\n\t"
      "addc.u32       %5, %5, 0;\n\t"
      "mad.lo.cc.u32  %3, %7, b2, %3;\n\t"
      "madc.hi.cc.u32 %4, %7, b2, %4;\n\t"
      "addc.u32       %5, %5, 0;\n\t"
      "}"
      : "=&r"(r0), "=&r"(r1), "=&r"(r2), "=&r"(r3), "=&r"(r4), "=&r"(r5)
      : "r"(a.w0), "r"(a.w1), "r"(a.w2));
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
  res->w3 = r3;
  res->w4 = r4;
  res->w5 = r5;
}

// w0…w4 of res = a² modulo 2^160 (exact for a < 2^80); res->w5 is not written.
__device__ __forceinline__ void square_96_160(int192 *res, int96 a) {
  unsigned int r0, r1, r2, r3, r4;
  asm("{\n\t"
      ".reg .u32 t0, t1, t2, b2;\n\t"
      "add.u32        b2, %7, %7;\n\t"
      "mul.lo.u32     t0, %5, %6;\n\t"
      "mul.hi.u32     t1, %5, %6;\n\t"
      "add.cc.u32     t0, t0, t0;\n\t"
      "addc.cc.u32    t1, t1, t1;\n\t"
      "addc.u32       t2, 0, 0;\n\t"
      "mul.lo.u32     %0, %5, %5;\n\t"
      "mul.hi.u32     %1, %5, %5;\n\t"
      "mul.lo.u32     %2, %6, %6;\n\t"
      "mul.hi.u32     %3, %6, %6;\n\t"
      "mul.lo.u32     %4, %7, %7;\n\t"
      "add.cc.u32     %1, %1, t0;\n\t"
      "addc.cc.u32    %2, %2, t1;\n\t"
      "addc.cc.u32    %3, %3, t2;\n\t"
      "addc.u32       %4, %4, 0;\n\t"
      "mad.lo.cc.u32  %2, %5, b2, %2;\n\t"
      "madc.hi.cc.u32 %3, %5, b2, %3;\n\t"
      "addc.u32       %4, %4, 0;\n\t"
      "mad.lo.cc.u32  %3, %6, b2, %3;\n\t"
      "madc.hi.u32    %4, %6, b2, %4;\n\t"
      "}"
      : "=&r"(r0), "=&r"(r1), "=&r"(r2), "=&r"(r3), "=&r"(r4)
      : "r"(a.w0), "r"(a.w1), "r"(a.w2));
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
  res->w3 = r3;
  res->w4 = r4;
}

// w0…w3 of res = (a.w1·2^32 + a.w0)²; a.w2 is not used, w4 and w5 not written.
__device__ __forceinline__ void square_96_128(int192 *res, int96 a) {
  unsigned int r0, r1, r2, r3;
  asm("{\n\t"
      ".reg .u32 t0, t1, t2;\n\t"
      "mul.lo.u32     t0, %4, %5;\n\t"
      "mul.hi.u32     t1, %4, %5;\n\t"
      "add.cc.u32     t0, t0, t0;\n\t"
      "addc.cc.u32    t1, t1, t1;\n\t"
      "addc.u32       t2, 0, 0;\n\t"
      "mul.lo.u32     %0, %4, %4;\n\t"
      "mul.hi.u32     %1, %4, %4;\n\t"
      "mul.lo.u32     %2, %5, %5;\n\t"
      "mul.hi.u32     %3, %5, %5;\n\t"
      "add.cc.u32     %1, %1, t0;\n\t"
      "addc.cc.u32    %2, %2, t1;\n\t"
      "addc.u32       %3, %3, t2;\n\t"
      "}"
      : "=&r"(r0), "=&r"(r1), "=&r"(r2), "=r"(r3)
      : "r"(a.w0), "r"(a.w1));
  res->w0 = r0;
  res->w1 = r1;
  res->w2 = r2;
  res->w3 = r3;
}

// k = k_start (64 bits) + 4620·offset, the carry going into the high word.
__device__ __forceinline__ void make_k(unsigned int &k0, unsigned int &k1, int96 k_start, unsigned int offset) {
  asm("mad.lo.cc.u32 %0, %2, %4, %3;\n\t"
      "madc.hi.u32   %1, %2, %4, %5;"
      : "=&r"(k0), "=r"(k1)
      : "r"(offset), "r"(k_start.w0), "r"(static_cast<unsigned int>(CLASS_COUNT)), "r"(k_start.w1));
}

// f = 2·exp·k + 1 modulo 2^96, k = k_start + 4620·offset (one table entry)
__device__ __forceinline__ void create_FC96(int96 *f, unsigned int exp, int96 k_start, unsigned int offset) {
  unsigned int k0, k1, f0, f1, f2;
  make_k(k0, k1, k_start, offset);
  const unsigned int e2 = exp << 1;  // 2·exp modulo 2^32; bit 32 is added below
  asm("mul.lo.u32    %0, %3, %4;\n\t"
      "mul.lo.u32    %1, %3, %5;\n\t"
      "mad.hi.cc.u32 %1, %3, %4, %1;\n\t"
      "madc.hi.u32   %2, %3, %5, 0;"
      : "=&r"(f0), "=&r"(f1), "=r"(f2)
      : "r"(e2), "r"(k0), "r"(k1));
  if (exp & 0x80000000u) {
    asm("add.cc.u32 %0, %0, %2;\n\t"
        "addc.u32   %1, %1, %3;"
        : "+r"(f1), "+r"(f2)
        : "r"(k0), "r"(k1));
  }
  f->w0 = f0 + 1u;  // the product is even: no carry
  f->w1 = f1;
  f->w2 = f2;
}

// fbase = 2·exp·k + 1 modulo 2^96, k = k_start + 4620·bit_offset (once per thread)
__device__ __forceinline__ void create_fbase96(int96 *fbase, int96 k_start, unsigned int exp, unsigned int bit_offset) {
  unsigned int k0, k1, p0, p1, p2;
  make_k(k0, k1, k_start, bit_offset);
  asm("mul.lo.u32    %0, %3, %4;\n\t"
      "mul.lo.u32    %1, %3, %5;\n\t"
      "mad.hi.cc.u32 %1, %3, %4, %1;\n\t"
      "madc.hi.u32   %2, %3, %5, 0;\n\t"
      "add.cc.u32    %0, %0, %0;\n\t"
      "addc.cc.u32   %1, %1, %1;\n\t"
      "addc.u32      %2, %2, %2;"
      : "=&r"(p0), "=&r"(p1), "=r"(p2)
      : "r"(exp), "r"(k0), "r"(k1));
  fbase->w0 = p0 + 1u;  // doubled: even, no carry
  fbase->w1 = p1;
  fbase->w2 = p2;
}

// f = fbase + exp·(9240·delta mod 2^32) (once per candidate)
__device__ __forceinline__ void create_FC96_mad(int96 *f, unsigned int exp, int96 fbase, unsigned int delta) {
  const unsigned int m = 2u * CLASS_COUNT * delta;
  unsigned int f0, f1, f2;
  asm("mad.lo.cc.u32  %0, %3, %4, %5;\n\t"
      "madc.hi.cc.u32 %1, %3, %4, %6;\n\t"
      "addc.u32       %2, %7, 0;"
      : "=&r"(f0), "=&r"(f1), "=r"(f2)
      : "r"(exp), "r"(m), "r"(fbase.w0), "r"(fbase.w1), "r"(fbase.w2));
  f->w0 = f0;
  f->w1 = f1;
  f->w2 = f2;
}
