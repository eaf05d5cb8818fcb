/*
 * Maps an ACC car model key to its steering lock by a plain scan of one constant table. The table
 * lives here and is only declared in the header. lock_of() trims the key and compares it with each
 * row until one is equal, and falls back to STEER_LOCK_DEFAULT.
 */
#include "overlay/pilot/steer_locks.h"

#include <string>

#include "base/py.h"

namespace overlay {

// The rows ascend by degrees, but the scan does not depend on it. The size is repeated in the
// header's declaration, so a new row needs both numbers raised. A size larger than the rows would
// add entries with an empty model and 0 degrees, which an empty key would match.
const SteerLock LOCKS[54] = {
    {"bmw_m2_cs_racing", 360},
    {"honda_nsx_gt3_evo", 436},
    {"ferrari_488_gt3", 480},
    {"mclaren_650s_gt3", 480},
    {"mclaren_720s_gt3", 480},
    {"ferrari_488_gt3_evo", 480},
    {"ferrari_488_challenge_evo", 480},
    {"mclaren_720s_gt3_evo", 480},
    {"mclaren_570s_gt4", 480},
    {"maserati_mc20_gt2", 480},
    {"bmw_m4_gt4", 492},
    {"mercedes_amg_gt4", 492},
    {"mercedes_amg_gt2", 492},
    {"bmw_m4_gt3", 516},
    {"ford_mustang_gt3", 516},
    {"porsche_992_gt3_cup", 540},
    {"bmw_m6_gt3", 566},
    {"ktm_xbow_gt4", 582},
    {"ktm_xbow_gt2", 582},
    {"lamborghini_huracan_gt3", 620},
    {"lamborghini_huracan_gt3_evo", 620},
    {"honda_nsx_gt3", 620},
    {"lamborghini_huracan_st", 620},
    {"lamborghini_huracan_st_evo2", 620},
    {"lamborghini_huracan_gt3_evo2", 620},
    {"mercedes_amg_gt3", 640},
    {"nissan_gt_r_gt3_2018", 640},
    {"bentley_continental_gt3_2018", 640},
    {"nissan_gt_r_gt3_2017", 640},
    {"bentley_continental_gt3_2016", 640},
    {"amr_v12_vantage_gt3", 640},
    {"lexus_rc_f_gt3", 640},
    {"amr_v8_vantage_gt3", 640},
    {"mercedes_amg_gt3_evo", 640},
    {"amr_v8_vantage_gt4", 640},
    {"audi_r8_lms", 720},
    {"lamborghini_gallardo_rex", 720},
    {"jaguar_g3", 720},
    {"audi_r8_lms_evo", 720},
    {"audi_r8_lms_evo_ii", 720},
    {"alpine_a110_gt4", 720},
    {"audi_r8_gt4", 720},
    {"chevrolet_camaro_gt4r", 720},
    {"ginetta_g55_gt4", 720},
    {"audi_r8_lms_gt2", 720},
    {"porsche_991_gt2_rs_mr", 720},
    {"porsche_935", 720},
    {"porsche_991_gt3_r", 800},
    {"porsche_991ii_gt3_cup", 800},
    {"porsche_991ii_gt3_r", 800},
    {"ferrari_296_gt3", 800},
    {"porsche_992_gt3_r", 800},
    {"porsche_718_cayman_gt4_mr", 800},
    {"maserati_mc_gt4", 900},
};

int lock_of(std::string_view model) {
  // " porsche_935 " gives 720, "Porsche_935" gives 540.
  const std::string key = base::py::strip(model);
  for (const SteerLock& l : LOCKS)
    if (l.model == key) return l.degrees;
  return STEER_LOCK_DEFAULT;
}

}  // namespace overlay
