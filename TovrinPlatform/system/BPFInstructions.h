#pragma once

#include <linux/bpf.h>

#include <cstdint>

// BPF instructions, written out as the kernel's own assembler macros would make them, for the
// small programs the filter loads without a compiler for BPF.
namespace tovrin::bpf {

constexpr bpf_insn instruction(uint8_t code, uint8_t destination, uint8_t source, int16_t offset,
                               int32_t immediate) {
    bpf_insn made{};
    made.code = code;
    made.dst_reg = destination & 0xf;
    made.src_reg = source & 0xf;
    made.off = offset;
    made.imm = immediate;
    return made;
}
constexpr bpf_insn move(uint8_t destination, uint8_t source) {
    return instruction(BPF_ALU64 | BPF_MOV | BPF_X, destination, source, 0, 0);
}
constexpr bpf_insn moveImmediate(uint8_t destination, int32_t value) {
    return instruction(BPF_ALU64 | BPF_MOV | BPF_K, destination, 0, 0, value);
}
constexpr bpf_insn addImmediate(uint8_t destination, int32_t value) {
    return instruction(BPF_ALU64 | BPF_ADD | BPF_K, destination, 0, 0, value);
}
constexpr bpf_insn shiftRight(uint8_t destination, int32_t bits) {
    return instruction(BPF_ALU64 | BPF_RSH | BPF_K, destination, 0, 0, bits);
}
// *(size *)(base + offset) = source
constexpr bpf_insn store(uint8_t size, uint8_t base, int16_t offset, uint8_t source) {
    return instruction(BPF_STX | BPF_MEM | size, base, source, offset, 0);
}
// destination = *(size *)(base + offset)
constexpr bpf_insn load(uint8_t size, uint8_t destination, uint8_t base, int16_t offset) {
    return instruction(BPF_LDX | BPF_MEM | size, destination, base, offset, 0);
}
// *(size *)(base + offset) += source, as one atomic addition.
constexpr bpf_insn atomicAdd(uint8_t size, uint8_t base, int16_t offset, uint8_t source) {
    return instruction(BPF_STX | BPF_ATOMIC | size, base, source, offset, BPF_ADD);
}
// Skips `skipped` instructions when the register holds zero.
constexpr bpf_insn skipIfZero(uint8_t tested, int16_t skipped) {
    return instruction(BPF_JMP | BPF_JEQ | BPF_K, tested, 0, skipped, 0);
}
constexpr bpf_insn call(int32_t helper) {
    return instruction(BPF_JMP | BPF_CALL, 0, 0, 0, helper);
}
constexpr bpf_insn exit() {
    return instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
}
// The two instructions that load the address of the map opened as `map` into a register.
constexpr bpf_insn loadMap(uint8_t destination, int map) {
    return instruction(BPF_LD | BPF_DW | BPF_IMM, destination, BPF_PSEUDO_MAP_FD, 0, map);
}
constexpr bpf_insn loadMapHigh() {
    return instruction(0, 0, 0, 0, 0);
}

}  // namespace tovrin::bpf
