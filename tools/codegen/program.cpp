#include "tools/codegen/program.h"

#include <algorithm>

namespace kv::codegen {

uint32_t Region::word_at(uint32_t run_addr) const {
    const uint32_t off = run_addr - run_base;
    if (off + 4 > size || off + 4 < off) return 0;
    const uint8_t* p = bytes + off;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const Region* Program::region_of(uint32_t addr) const {
    uint32_t phys = addr & 0x1FFFFFFFu;
    for (const Alias& a : aliases)
        if (phys - a.phys_start < a.len) phys = (a.run_base & 0x1FFFFFFFu) + (phys - a.phys_start);
    for (const Region& r : regions)
        if (r.contains_phys(phys)) return &r;
    return nullptr;
}

uint32_t Program::normalize(uint32_t addr) const {
    const uint32_t phys = addr & 0x1FFFFFFFu;
    for (const Alias& a : aliases)
        if (phys - a.phys_start < a.len) return a.run_base + (phys - a.phys_start);
    const Region* r = region_of(addr);
    if (!r) return 0;
    return r->run_base + ((addr & 0x1FFFFFFFu) - r->phys_base());
}

const Function* Program::function_at(uint32_t a) const {
    auto it = std::upper_bound(functions.begin(), functions.end(), a,
                               [](uint32_t v, const Function& f) { return v < f.start; });
    if (it == functions.begin()) return nullptr;
    --it;
    return (a >= it->start && a < it->end) ? &*it : nullptr;
}

Insn Program::insn_at(uint32_t a) const {
    const Region* r = region_of(a);
    return decode(r ? r->word_at(normalize(a)) : 0xFFFFFFFFu, a);
}

namespace {

// Sixteen zero words in a row are fill, not code (a call that does not return is often the
// last thing before zero-filled data). Delay slots are always code.
bool zero_run(const Region& r, uint32_t a) {
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t p = a + 4 * i;
        if (p - r.run_base + 4 > r.size) return false;
        if (r.word_at(p) != 0) return false;
    }
    return true;
}

struct Sweep {
    Program& prog;
    std::set<uint32_t> entries;
    std::set<uint32_t> resumes;
    std::vector<uint32_t> work;
    std::set<uint32_t> flowed;  // words from which sequential flow has been followed

    void add_entry(uint32_t t) {
        const uint32_t n = prog.normalize(t);
        if (!n) {
            if (t) prog.external_targets.insert(t);
            return;
        }
        if ((n & 3) == 0 && entries.insert(n).second) work.push_back(n);
    }
    void add_path(uint32_t t) {
        const uint32_t n = prog.normalize(t);
        if (!n) {
            if (t) prog.external_targets.insert(t);
            return;
        }
        if ((n & 3) == 0 && !flowed.count(n)) work.push_back(n);
    }

    // Marks one instruction as code; false when there is none to mark.
    bool take(uint32_t a, Insn& in, bool delay_slot = false) {
        // Flow that runs into a window standing for another region's code stops there.
        if (prog.normalize(a) != a) return false;
        const Region* r = prog.region_of(a);
        if (!r || a - r->run_base + 4 > r->size) return false;
        if (!delay_slot && r->word_at(a) == 0 && zero_run(*r, a)) return false;
        in = decode(r->word_at(a), a);
        if (in.op == Op::Invalid) return false;
        prog.code.insert(a);
        return true;
    }

    void run() {
        while (!work.empty()) {
            uint32_t a = work.back();
            work.pop_back();
            for (;;) {
                if (flowed.count(a)) break;
                Insn in;
                if (!take(a, in)) break;
                flowed.insert(a);
                if (!is_control(in.op)) {
                    a += 4;
                    continue;
                }
                Insn ds;
                if (take(a + 4, ds, true) && is_control(ds.op)) {
                    // A transfer in a delay slot is not executed; the slot still is code.
                }
                const uint32_t t = branch_target(in);
                if (is_link(in.op)) {
                    if (t) add_entry(t);
                    resumes.insert(a + 8);
                } else if (t) {
                    add_path(t);
                }
                if (ends_flow(in.op)) break;
                a += 8;
            }
        }
    }
};

bool plausible_code(const Program& prog, uint32_t a) {
    const Region* r = prog.region_of(a);
    if (!r || (a & 3)) return false;
    // Zero fill decodes as no-ops; code does not start with one.
    if (r->word_at(a) == 0) return false;
    for (int i = 0; i < 8; ++i) {
        const uint32_t p = a + 4u * i;
        if (p - r->run_base + 4 > r->size) return false;
        const Insn in = decode(r->word_at(p), p);
        if (in.op == Op::Invalid) return false;
        if (in.op == Op::JR) return true;
    }
    return true;
}

}  // namespace

void discover(Program& prog, const std::vector<uint32_t>& seeds, const DiscoverOptions& opt) {
    Sweep sw{prog, {}, {}, {}, {}};
    for (uint32_t s : seeds) sw.add_entry(s);
    if (opt.scan_pointers) {
        for (const Region& r : prog.regions) {
            for (uint32_t off = 0; off + 4 <= r.size; off += 4) {
                const uint32_t v = r.word_at(r.run_base + off);
                if (v >= 0x80000000u && v < 0xC0000000u && plausible_code(prog, prog.normalize(v)))
                    sw.add_entry(v);
            }
        }
    }
    // Code addresses built in registers (lui + addiu/ori) are called or jumped through
    // registers: take them as entries too, until no new ones appear.
    for (;;) {
        sw.run();
        bool added = false;
        for (uint32_t a : prog.code) {
            const Insn hi = prog.insn_at(a);
            if (hi.op != Op::LUI || hi.rt == 0) continue;
            for (uint32_t b = a + 4; b <= a + 32 && prog.code.count(b); b += 4) {
                const Insn lo = prog.insn_at(b);
                if ((lo.op == Op::ADDIU || lo.op == Op::ORI) && lo.rs == hi.rt) {
                    const uint32_t v = lo.op == Op::ORI ? (hi.uimm << 16) | lo.uimm : (hi.uimm << 16) + uint32_t(lo.simm);
                    const uint32_t n = prog.normalize(v);
                    if (n && !sw.entries.count(n) && (prog.code.count(n) || plausible_code(prog, n))) {
                        sw.add_entry(v);
                        added = true;
                    }
                    break;
                }
                if ((lo.op == Op::JR || lo.op == Op::JALR) && lo.rs == hi.rt) {
                    const uint32_t n = prog.normalize(hi.uimm << 16);
                    if (n && !sw.entries.count(n) && (prog.code.count(n) || plausible_code(prog, n))) {
                        sw.add_entry(hi.uimm << 16);
                        added = true;
                    }
                }
                if (is_control(lo.op)) break;
            }
        }
        if (!added) break;
    }

    // Resume points must be code; those that fall outside every function become entries.
    std::set<uint32_t>& entries = sw.entries;
    for (;;) {
        std::vector<uint32_t> sorted(entries.begin(), entries.end());
        std::vector<Function> fns;
        for (size_t i = 0; i < sorted.size(); ++i) {
            const uint32_t e = sorted[i];
            const Region* r = prog.region_of(e);
            if (!r || !prog.code.count(e)) continue;
            uint32_t end = r->run_base + r->size;
            if (i + 1 < sorted.size() && prog.region_of(sorted[i + 1]) == r) end = std::min(end, sorted[i + 1]);
            while (end > e + 4 && !prog.code.count(end - 4)) end -= 4;
            Function f;
            f.region = r;
            f.start = e;
            f.end = end;
            fns.push_back(f);
        }
        prog.functions = std::move(fns);
        bool changed = false;
        auto need_entry = [&](uint32_t t) {
            const uint32_t n = prog.normalize(t);
            if (!n || !prog.code.count(n) || entries.count(n)) return;
            entries.insert(n);
            changed = true;
        };
        for (const Function& f : prog.functions) {
            for (uint32_t a = f.start; a < f.end; a += 4) {
                if (!prog.code.count(a)) continue;
                const Insn in = prog.insn_at(a);
                if (!is_control(in.op)) continue;
                const uint32_t t = branch_target(in);
                if (t) {
                    const uint32_t n = prog.normalize(t);
                    if (n < f.start || n >= f.end) need_entry(t);
                }
                if (is_link(in.op) && (a + 8 < f.start || a + 8 >= f.end)) need_entry(a + 8);
            }
        }
        if (!changed) break;
    }
    for (Function& f : prog.functions) {
        for (uint32_t r : sw.resumes)
            if (r > f.start && r < f.end && prog.code.count(r)) f.resume_points.push_back(r);
    }
}

}  // namespace kv::codegen
