// One row of an Nk3X3FloatMat, returned by its operator[], so that m[r][c]
// checks the column as m(r, c) does.
#pragma once

#include <cassert>

template <typename T>
class NkMatRowOf
{
public:
    explicit NkMatRowOf(T* row_ptr) : _row_ptr(row_ptr) {}

    T& operator[](int c) const
    {
        assert(c >= 0 && c <= 2);
        return _row_ptr[c];
    }

private:
    T* _row_ptr;
};

using NkMatRow = NkMatRowOf<float>;
using NkConstMatRow = NkMatRowOf<const float>;
