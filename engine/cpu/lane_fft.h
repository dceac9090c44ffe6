// The twiddle factors and passes of a complex transform of one length, in the
// form the spectral kernels execute.
#pragma once

#include "engine/cpu/spectral_kernels.h"

#include <vector>

namespace quenza {

class LaneFftPlan {
public:
    // Any n ≥ 1. Passes of radix 8 while they divide, then of radix 4, one of
    // radix 2 if needed, then the odd prime factors in increasing order.
    explicit LaneFftPlan(int n);
    LaneFftPlan(const LaneFftPlan&) = delete;
    LaneFftPlan& operator=(const LaneFftPlan&) = delete;

    LaneFftView view() const
    {
        return {m_n, int(m_stages.size()), m_stages.data(), m_frequency.data(),
                m_position.data()};
    }

private:
    int m_n;
    std::vector<float> m_values;
    std::vector<LaneStage> m_stages;
    std::vector<int> m_frequency, m_position;
};

} // namespace quenza
