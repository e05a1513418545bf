// glTF is right-handed, X files left-handed: the glTF writer and the glTF
// import mirror the Z axis, by this one conversion, which is its own
// inverse. A point (x, y, z) becomes (x, y, -z); a matrix M becomes F M F
// with F = diag(1, 1, -1, 1); a rotation (x, y, z, w) becomes (-x, -y, z, w).
#pragma once

#include "host/d3dx/d3dx.h"

namespace velmora {

inline D3DXVECTOR3 MirrorZ(const D3DXVECTOR3& v) { return {v.x, v.y, -v.z}; }

inline D3DXQUATERNION MirrorZ(const D3DXQUATERNION& q) { return {-q.x, -q.y, q.z, q.w}; }

inline D3DXMATRIX MirrorZ(const D3DXMATRIX& m) {
    D3DXMATRIX out = m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if ((r == 2) != (c == 2)) out.m[r][c] = -m.m[r][c];
    return out;
}

}  // namespace velmora
