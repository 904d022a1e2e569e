/*
 * atomic.h - single-access reads and writes of fields that one thread writes
 * and others read without a lock (flags, states, cached pointers). Each is
 * one indivisible access with no ordering beyond that of the access itself.
 */
#pragma once

#include <wdm.h>

FORCEINLINE UCHAR ReadUCharNoFence(UCHAR const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteUCharNoFence(UCHAR volatile *Destination, UCHAR Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE USHORT ReadUShortNoFence(USHORT const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteUShortNoFence(USHORT volatile *Destination, USHORT Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE ULONG ReadULongNoFence(ULONG const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteULongNoFence(ULONG volatile *Destination, ULONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE LONG ReadLongNoFence(LONG const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteLongNoFence(LONG volatile *Destination, LONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE PVOID ReadPointerNoFence(PVOID const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WritePointerNoFence(PVOID volatile *Destination, PVOID Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}

/* A state word that hands a record from one thread to another: the writer
 * fills the record, then publishes the new state with a release; the reader
 * that sees the state with an acquire also sees the record. */
FORCEINLINE ULONG ReadULongAcquire(ULONG const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteULongRelease(ULONG volatile *Destination, ULONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

/* DeviceState bits are changed by several threads: set and clear them with
 * one indivisible read-modify-write. */
FORCEINLINE VOID SetUShortBits(USHORT volatile *Destination, USHORT Bits)
{
    __atomic_fetch_or(Destination, Bits, __ATOMIC_SEQ_CST);
}
FORCEINLINE VOID ClearUShortBits(USHORT volatile *Destination, USHORT Bits)
{
    __atomic_fetch_and(Destination, (USHORT)~Bits, __ATOMIC_SEQ_CST);
}
