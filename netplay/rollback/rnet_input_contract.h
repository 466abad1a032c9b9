// Whether a corrected remote stick input must replace what was predicted (a rollback) or is
// noise that may stand (the real input is only recorded). Buttons compare exactly; sticks by
// intent: release, direction, the walk/dash gate, jitter and drift. Pure functions.
#pragma once

#include <cstdint>

#include "netplay/rollback/rbe_history.h"

extern "C" {

struct RNetInputContractParams {
    int32_t rest_max;       // both axes within: at rest
    int32_t rest_max_alt;   // at rest for the digital significance test and press-from-rest
    int32_t jitter_max;
    int32_t drift_max;
    int32_t analog_min;     // beyond on one axis: looks analog
    int32_t direction_min;  // both beyond with opposite signs: opposite directions
    int32_t reserved;
    int32_t flip_min;
    int32_t delta_max;
    uint32_t dash_gate;     // X magnitude between walk and dash; 0 disables
    int8_t digital_mark;    // an axis at exactly +/- this is not analog; 0 disables
    uint8_t pad[3];
};

struct RNetInputContractHooks {
    void* user;
    int (*exact_replay)(void* user, const RNetContractFrame* real, int completed, const RNetInputContractParams* p);
    int (*equal_buttons_accept)(void* user, const RNetContractFrame* real, int completed,
                                const RNetInputContractParams* p);
    int (*delta_accept)(void* user, int dx, int dy, int jitter_max, int predicted);
    int (*veto)(void* user, const RNetContractFrame* predicted);
    int (*promote_gate)(void* user, const RNetContractFrame* predicted);
    int (*live_accept)(void* user, const RNetContractFrame* real, int rest, const RNetInputContractParams* p);
};

void rnet_input_contract_params_init_defaults(RNetInputContractParams* p);
// Below 2: the real input replaces the prediction; 2 or more: the prediction stands.
int rnet_input_contract_stick_replace_decide(const RNetContractFrame* predicted, const RNetContractFrame* real,
                                             int completed, const RNetInputContractParams* p,
                                             const RNetInputContractHooks* hooks);
int rnet_input_contract_correction_is_significant(const RNetContractFrame* predicted, const RNetContractFrame* real,
                                                  int digital, const RNetInputContractParams* p);
int rnet_input_contract_stick_same_analog_intent(int px, int py, int rx, int ry, const RNetInputContractParams* p);
int rnet_input_contract_stick_dash_gate_disagree_x(int px, int rx, const RNetInputContractParams* p);
int rnet_input_contract_stick_looks_analog(int x, int y, const RNetInputContractParams* p);
int rnet_input_contract_stick_replace_is_release(const RNetContractFrame* predicted, const RNetContractFrame* real,
                                                 int limit);
int rnet_input_contract_classify_correction(const RNetContractFrame* predicted, const RNetContractFrame* real,
                                            const RNetInputContractParams* p);

}  // extern "C"
