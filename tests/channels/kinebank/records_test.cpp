// The chunk tags of the Kinebank records are part of every saved scene: their
// spelling never changes, and the prefixes tell the skipping of an unreadable
// nested record where its holder's chunks begin again.
#include <gtest/gtest.h>

#include <cstring>

#include "channels/kinebank/records.h"

namespace {

namespace tag = kinebank::tag;

// The owner is the record whose chunks a tag belongs to, and it fixes the answers expected below.
// Library and Group both count as library tags, MotionBase and Reference each have a check of
// their own, and tags of MotionKind and DummySet must be denied by all three checks.
enum class Owner { Library, Group, MotionKind, MotionBase, Reference, DummySet };

// Each constant is compared with a spelling written out a second time here, so changing a constant
// alone fails. The same rows then test the three prefix checks in both directions: "MSEN" starts
// with "MS" like "MSNA", yet only "MSNA" may count as a tag of the motion base.
TEST(KinebankRecords, TagsKeepTheirSpellingAndTheirOwnersPrefix) {
    struct Row {
        const char* constant;
        const char* spelling;
        Owner owner;
    } rows[] = {
        {tag::kReferenceSet, "ASSR", Owner::Library},
        {tag::kMotionCount, "ASWC", Owner::Library},
        {tag::kMotion, "ASMS", Owner::Library},
        {tag::kNoMotion, "ASNS", Owner::Library},
        {tag::kDummySetCount, "ASDC", Owner::Library},
        {tag::kDummySet, "ASDS", Owner::Library},
        {tag::kNoDummySet, "ASND", Owner::Library},
        {tag::kGroupCount, "KNBC", Owner::Library},
        {tag::kGroup, "KNBG", Owner::Library},
        {tag::kNoGroup, "KNBN", Owner::Library},
        {tag::kGroupMotion, "KNBM", Owner::Group},
        {tag::kGroupDummySet, "KNBD", Owner::Group},
        {tag::kGroupLooping, "KNBL", Owner::Group},
        {tag::kGroupPriority, "KNBP", Owner::Group},
        {tag::kFileMotion, "MSFS", Owner::MotionKind},
        {tag::kFileMotionSet, "MSIS", Owner::MotionKind},
        {tag::kFileMotionPathSize, "MSPL", Owner::MotionKind},
        {tag::kFileMotionPath, "MSPA", Owner::MotionKind},
        {tag::kFileMotionTime, "MSTS", Owner::MotionKind},
        {tag::kLinkMotion, "MSLS", Owner::MotionKind},
        {tag::kLinkMotionPosition, "MSLN", Owner::MotionKind},
        {tag::kSubsetMotion, "MSSS", Owner::MotionKind},
        {tag::kSubsetMotionSource, "MSPI", Owner::MotionKind},
        {tag::kSubsetMotionStart, "MSSF", Owner::MotionKind},
        {tag::kSubsetMotionEnd, "MSEF", Owner::MotionKind},
        {tag::kMotionEnvelope, "MSEN", Owner::MotionKind},
        {tag::kMotionName, "MSNA", Owner::MotionBase},
        {tag::kMotionLoopStart, "MLSP", Owner::MotionBase},
        {tag::kMotionLoopEnd, "MLEP", Owner::MotionBase},
        {tag::kReferenceInterpolateSet, "RSIS", Owner::Reference},
        {tag::kReferenceCharacter, "RSSC", Owner::Reference},
        {tag::kReferenceObjectData, "RSOD", Owner::Reference},
        {tag::kDummySetName, "DSNA", Owner::DummySet},
        {tag::kDummySetMatrixCount, "DSBC", Owner::DummySet},
        {tag::kDummySetFlags, "DSBI", Owner::DummySet},
    };
    for (const Row& row : rows) {
        // The checks do not stop the loop, so the trace tells which row a failure belongs to.
        SCOPED_TRACE(row.spelling);
        EXPECT_STREQ(row.constant, row.spelling);
        // Chunks of a group count as the library's: "KNBM" is written inside a group but must be
        // recognised just like "KNBG".
        const bool library = row.owner == Owner::Library || row.owner == Owner::Group;
        EXPECT_EQ(tag::IsLibraryTag(row.constant), library);
        // The envelope is skipped up to the base's first chunk: that is
        // "MSNA", "MLSP" or "MLEP" and nothing a kind writes.
        EXPECT_EQ(tag::IsMotionSetBaseTag(row.constant), row.owner == Owner::MotionBase);
        // "RSIS" must be recognised, while "ASSR", the library's own marker for the reference set,
        // must not be.
        EXPECT_EQ(tag::IsReferenceSetTag(row.constant), row.owner == Owner::Reference);
    }
}

}  // namespace
