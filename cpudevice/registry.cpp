// The kernels the program registers at its start: for each kernel function
// its scalar reference form and the lane forms of the widths this CPU runs.
#include <cstdio>
#include <mutex>
#include <vector>

#include "internal.h"

namespace tq_cpudev {

namespace {

struct registered {
  const void *kernel;
  const char *name;
  kernel_form form;
};

struct registry {
  std::mutex m;
  std::vector<registered> forms;
  unsigned widest = 1;
};

// Built at the first registration, which may come before this unit's own
// static objects are set up.
registry &kernels() {
  static registry *r = new registry;
  return *r;
}

}  // namespace

bool register_kernel(const void *kernel, const char *name, unsigned lanes, group_entry_t entry) {
  registry &r = kernels();
  std::lock_guard<std::mutex> g(r.m);
  for (registered &k : r.forms)
    if (k.kernel == kernel && k.form.lanes == lanes) {
      k.form.entry = entry;
      return true;
    }
  r.forms.push_back(registered{kernel, name, kernel_form{entry, lanes}});
  if (lanes > r.widest) r.widest = lanes;
  return true;
}

kernel_form find_kernel_form(const void *kernel, unsigned lanes, bool one_dimensional) {
  registry &r = kernels();
  std::lock_guard<std::mutex> g(r.m);
  kernel_form best;
  for (const registered &k : r.forms) {
    if (k.kernel != kernel || k.form.lanes > lanes || k.form.lanes <= best.lanes) continue;
    if (k.form.lanes > 1 && !one_dimensional) continue;
    best = k.form;
  }
  return best;
}

const char *kernel_name(const void *kernel) {
  registry &r = kernels();
  std::lock_guard<std::mutex> g(r.m);
  for (const registered &k : r.forms)
    if (k.kernel == kernel) return k.name;
  return "?";
}

unsigned widest_registered_lanes() {
  registry &r = kernels();
  std::lock_guard<std::mutex> g(r.m);
  return r.widest;
}

}  // namespace tq_cpudev

bool cpudev_has_lane_width(unsigned lanes) {
  if (lanes == 1) return true;
  tq_cpudev::registry &r = tq_cpudev::kernels();
  std::lock_guard<std::mutex> g(r.m);
  for (const tq_cpudev::registered &k : r.forms)
    if (k.form.lanes == lanes) return true;
  return false;
}
