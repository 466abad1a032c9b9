// How the open BIOS's exception handler leaves each interrupt delivery: through its exit
// buffer, whose jump the translation turns into the state-restore escape, so that the code the
// buffer names (ReturnFromException, or a program's hook) runs on inside the delivery.
#include <gtest/gtest.h>

#include "guest/openbios/tests/selftest.h"
#include "runtime/core/exception_delivery.h"
#include "tests/openbios/openbios_machine.h"

extern "C" {
extern const PsxBiosBackend OpenBIOS_psx_bios_backend;
}

namespace {

TEST(OpenBiosException, EveryDeliveryLeavesThroughTheExitBuffer) {
    // The exit-buffer jump, the address the translation rule names.
    ASSERT_EQ(openbios_test::symbol("ob_return_from_exception") - 8u, 0x80000628u);
    const uint64_t first = g_irqctx_seq;
    const openbios_test::BiosRun run =
        openbios_test::boot(openbios_test::kOpenRom, &OpenBIOS_psx_bios_backend, openbios_test::read_file(OB_SELFTEST_EXE));
    ASSERT_TRUE(run.ok) << run.why;
    ASSERT_EQ(run.result(OBT_DONE), OBT_DONE_MAGIC);
    ASSERT_GT(g_irqctx_seq, first);
    ASSERT_LE(g_irqctx_seq - first, uint64_t(PSX_IRQCTX_RING_SIZE));
    for (uint64_t s = first; s < g_irqctx_seq; ++s) {
        const PsxIrqContextRecord& r = g_irqctx_ring[s % PSX_IRQCTX_RING_SIZE];
        EXPECT_GE(r.restore_escapes, 1u) << "delivery " << s - first << " at cycle " << r.cycle;
    }
    // The hook that a program puts in the exit buffer ran inside the delivery and returned from
    // the exception itself; the thread switch made in a handler still took effect.
    EXPECT_GE(run.result(OBT_HOOK), 2u);
    EXPECT_EQ(run.result(OBT_IRQ_THREAD_RAN), 1u);
    EXPECT_EQ(run.result(OBT_IRQ_THREAD_DONE), 1u);
}

}  // namespace
