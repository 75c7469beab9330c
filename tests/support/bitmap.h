// The tests' bitmap owner: a record whose storage is freed at the end of the
// scope, through the product's owner.
#pragma once

#include "kernel/kernel.h"
#include "kernel/owners.h"

struct TestBitmap {
    BitmapRecord r{};
    vorn::BitmapOwner owner{&r};
    TestBitmap() { r.structSize = BITMAP_RECORD_SIZE; }
    TestBitmap(const TestBitmap&) = delete;
    TestBitmap& operator=(const TestBitmap&) = delete;
    BitmapRecord* get() { return &r; }
    BitmapRecord* operator->() { return &r; }
};
