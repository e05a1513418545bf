// Additive layers: an instruction played additively adds the difference its
// motion makes from a reference pose (a lean, a breath, a flinch, an aim
// offset) on top of whatever the other instructions blend, instead of
// taking part in that blend.
//
// Per bone, for each additive instruction in list order whose motion
// animates the bone and whose group's dummy set lets it through, with the
// instruction's weight w (envelope, fades and blending modifier, as for any
// instruction; weights above 1 extrapolate):
//
//   q, t, s       the motion's rotation (its own quaternion), translation
//                 and scale (decomposed from its matrix) at the instruction's
//                 frame; q_ref, t_ref, s_ref the same at the reference frame
//   delta         d = Multiply(Inverse(q_ref), q), t - t_ref, s - s_ref
//   on top        rotation = Multiply(rotation, Slerp(identity, d, w)),
//                 translation += w (t - t_ref), scale += w (s - s_ref)
//
// where rotation, translation and scale start as the decomposition of the
// blended matrix, which is composed again once every layer has been added.
//
// The order of the products. D3DXQuaternionMultiply(a, b) is "a, then b":
// R(Multiply(a, b)) = R(a) R(b) with row vectors. A bone's matrix takes a
// point of the bone into its parent's space, so the factor on the right acts
// about the parent's axes. d is the rotation that turns the reference
// rotation into the frame's when applied after it (R(q) = R(q_ref) R(d); as
// Hamilton products d = q q_ref^-1), and it is applied the same way after
// the blended rotation: a lean authored as a turn about the parent's axes
// tilts the bone about those axes whatever the blend below turns it by.
//
// A bone whose pose at the frame is its reference pose (to within 1e-6 in
// every component of the delta: constant keys interpolate with rounding
// noise) gets no delta from that layer, and a bone that no layer moves keeps
// the blended matrix as it is, to the bit: an additive motion that moves the
// spine alone leaves the legs exactly as the blend made them. An additive layer has no share in the blend's weights: with
// additive instructions alone every bone starts from the reference pose.
//
// Internal to the plug-in; nothing here is exported.
#pragma once

#include <cstdint>
#include <vector>

#include "channels/kinemixer/resolve.h"
#include "host/channel/channel.h"
#include "host/d3dx/d3dx.h"

namespace kinemixer {

// A bone as a motion answers for it: its matrix, then its quaternion.
struct MotionBone {
    D3DXMATRIX matrix;
    D3DXQUATERNION rotation;
};
MotionBone SampleBone(MotionSet& motion, int i);

// What one layer adds to one bone at full weight.
struct AdditiveDelta {
    D3DXQUATERNION rotation;
    D3DXVECTOR3 translation;
    D3DXVECTOR3 scale;
};
// False (no delta) when `now` is `reference`, to within rounding noise.
bool DeltaOf(const MotionBone& reference, const MotionBone& now, AdditiveDelta& delta);

// A blended bone taken apart, the layers added in order, put together again.
class AdditiveBone {
public:
    void Start(const D3DXMATRIX& blended);
    void Add(const AdditiveDelta& delta, float weight);
    // The composed matrix, or `blended` when the layers left the finite numbers.
    D3DXMATRIX Compose(const D3DXMATRIX& blended) const;

private:
    D3DXVECTOR3 scale_;
    D3DXQUATERNION rotation_;
    D3DXVECTOR3 translation_;
};

// The bone-by-bone path: bone i of `blended` with every additive
// instruction's layer added on top.
D3DXMATRIX AddOnTop(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library, int i,
                    const D3DXMATRIX& blended);

// The whole-pose path: the additive layers of a frame, with each layer's
// reference pose kept while nothing was edited.
class AdditivePose {
public:
    // An additive instruction and what it plays.
    struct Layer : Resolved {
        float weight = 0.0f;
        float referenceFrame = 0.0f;
        std::uint32_t lengthBits = 0;  // the motion's length as read
        // Kept while the layer plays the same motion over the same mask and
        // nothing was edited: which bones it animates and lets through, and
        // their poses at the reference frame.
        std::vector<std::uint8_t> active;
        std::vector<MotionBone> reference;
        std::uint64_t referenceEdits = ~std::uint64_t{0};
    };

    // Every additive instruction's layer added on top of the frame's blended
    // matrices (one a bone; bones past them that a layer animates are added
    // in the reference pose first). False, with `matrices` as they were,
    // when a layer plays a motion that reads a live channel: such a frame
    // goes bone by bone.
    bool AddOnTop(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library,
                  std::vector<D3DXMATRIX>& matrices);
    // The layers of the last AddOnTop, in instruction order.
    const std::vector<Layer>& Layers() const { return layers_; }

private:
    bool Gather(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library);

    std::vector<Layer> layers_, spare_;
    std::vector<AdditiveBone> bones_;
    std::vector<std::uint8_t> touched_;
};

}  // namespace kinemixer
