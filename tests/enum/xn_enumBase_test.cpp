// The base enumerator's defaults, the browse marker, and disposal of
// single enumerators and whole trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enum/xn_enum.h"
#include "tests/enum/enum_test_support.h"

namespace {

using xnt::EnumTest;

// Checks what xn_Enum answers when nothing is overridden, what the browse marker changes, and
// which enumerators xn_kEnum and xn_krEnum destroy. The fixture's TearDown fails on any assertion
// text still held, so a test that provokes assertions must take() them before it ends. The
// disposal tests hand one vector to several tracked enumerators, whose destructors append to it,
// so its order is the order of destruction. The database pointer made here is only compared, as it
// points to no real object.
db_BigDB* fakeDb() { return reinterpret_cast<db_BigDB*>(0x1000); }

// Answers that no enumerator of the library overrides except where it holds crefs.
void expectNoHintsNoRandomAccess(xn_Enum& e) {
  EXPECT_EQ(e.fragIndex(), -1);
  EXPECT_EQ(e.confIndex(), -1);
  EXPECT_EQ(e.mapIndex(), -1);
  EXPECT_EQ(e.size(), -1);
  EXPECT_EQ(e.index(), -1);
  EXPECT_EQ(e.array(), nullptr);
}

using BaseTest = EnumTest;

TEST_F(BaseTest, IterationOfThePlainBaseAssertsEmptyVirtualAndGivesZero) {
  xn_Enum e(nullptr, nullptr, nullptr);
  EXPECT_EQ(e.first(), 0);
  EXPECT_EQ(e.next(), 0);
  EXPECT_EQ(e.cref(), 0);
  EXPECT_EQ(e.skipCref(5), 0);
  // One text for each of the four calls above. Since take() empties the capture, an assertion from
  // isBrowse() or the hint calls below would fail the test in TearDown.
  EXPECT_EQ(asserts.take(), std::vector<std::string>(4, "xn: empty virtual."));
  EXPECT_EQ(e.isBrowse(), 0);
  expectNoHintsNoRandomAccess(e);
}

TEST_F(BaseTest, DatabaseAndParentGiveWhatTheConstructorWasGiven) {
  xn_Enum parent(nullptr, nullptr, nullptr);
  xn_Enum second(nullptr, nullptr, nullptr);
  xn_Enum e(fakeDb(), &parent, &second);
  EXPECT_EQ(e.database(), fakeDb());
  EXPECT_EQ(e.parent(), &parent);
  EXPECT_EQ(e.secondEnum, &second);

  xn_Enum bare(nullptr, nullptr, nullptr);
  EXPECT_EQ(bare.database(), nullptr);
  EXPECT_EQ(bare.parent(), nullptr);

  // Copying and assigning take over the pointers, not the enumerators behind them, so e, copy and
  // bare end up linked to the same two stack objects.
  xn_Enum copy(e);
  EXPECT_EQ(copy.database(), fakeDb());
  EXPECT_EQ(copy.parent(), &parent);
  bare = e;
  EXPECT_EQ(bare.secondEnum, &second);
}

TEST_F(BaseTest, BrowseMarkerAnswersBrowseAndAssertsOnIteration) {
  xn_EnumBrowse* b = xn_cEnumBrowse(fakeDb());
  EXPECT_EQ(b->isBrowse(), 1);
  EXPECT_EQ(b->database(), fakeDb());
  EXPECT_EQ(b->parent(), nullptr);
  EXPECT_EQ(b->secondEnum, nullptr);
  expectNoHintsNoRandomAccess(*b);
  EXPECT_EQ(b->first(), 0);
  EXPECT_EQ(b->next(), 0);
  EXPECT_EQ(b->cref(), 0);
  EXPECT_EQ(b->skipCref(1), 0);
  EXPECT_EQ(asserts.take(), std::vector<std::string>(4, "xn: empty virtual."));

  xn_EnumBrowse copy(*b);
  EXPECT_EQ(copy.isBrowse(), 1);
  EXPECT_EQ(copy.database(), fakeDb());
  // Disposal nulls the variable it is given, here e; b keeps the old address and must not be used
  // afterwards.
  xn_Enum* e = b;
  xn_kEnum(e);
}

// An enumerator that writes its name into a log when it is destroyed.
class Tracked : public xn_Enum {
 public:
  Tracked(std::string name, std::vector<std::string>* died, xn_Enum* parent = nullptr, xn_Enum* second = nullptr)
      : xn_Enum(nullptr, parent, second), name_(std::move(name)), died_(died) {}
  // Runs before the members and the base are destroyed, so name_ is still valid; the vector must
  // outlive the enumerator.
  ~Tracked() override { died_->push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>* died_;
};

// A difference enumerator that logs its own destruction, built as the factory builds one.
class TrackedSubtract : public xn_EnumSubtract {
 public:
  TrackedSubtract(std::vector<std::string>* died, xn_Enum* a, xn_Enum* b)
      : xn_EnumSubtract(nullptr, a, b), died_(died) {
    minuend = a;
    subtrahend = b;
  }
  // The word is the same for every difference, so in a nested tree only its position in the log
  // tells which one died.
  ~TrackedSubtract() override { died_->push_back("difference"); }

 private:
  std::vector<std::string>* died_;
};

using DisposalTest = EnumTest;

TEST_F(DisposalTest, NullReferencesStayNull) {
  xn_Enum* e = nullptr;
  xn_kEnum(e);
  EXPECT_EQ(e, nullptr);
  xn_krEnum(e);
  EXPECT_EQ(e, nullptr);
}

TEST_F(DisposalTest, KEnumDestroysOneEnumeratorAndLeavesItsLinksAlive) {
  std::vector<std::string> died;
  xn_EnumDummy* range = xn_cEnumDummy(nullptr, 1, 3);
  xn_EnumArray* list = xnt::makeList({2});
  xn_Enum* diff = xn_cEnumSubtract(range, list);
  xn_kEnum(diff);
  EXPECT_EQ(diff, nullptr);
  // The operands still walk.
  EXPECT_EQ(xnt::walk(*range), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(xnt::walk(*list), (std::vector<int>{2}));
  // Disposal goes through these base pointers, which leaves range and list dangling after the next
  // two calls.
  xn_Enum* r = range;
  xn_Enum* l = list;
  xn_kEnum(r);
  xn_kEnum(l);

  xn_Enum* parent = new Tracked("parent", &died);
  xn_Enum* child = new Tracked("child", &died, parent);
  xn_kEnum(child);
  EXPECT_EQ(child, nullptr);
  // Checked before the parent is disposed of, so a child that took its parent along would show up
  // as a second entry.
  EXPECT_EQ(died, (std::vector<std::string>{"child"}));
  xn_kEnum(parent);
}

TEST_F(DisposalTest, KrEnumDestroysTheMinuendTreeThenTheSubtrahendTreeThenTheDifference) {
  std::vector<std::string> died;
  xn_Enum* inner = new TrackedSubtract(&died, new Tracked("a1", &died), new Tracked("a2", &died));
  xn_Enum* b = new Tracked("b", &died, new Tracked("b-parent", &died));
  xn_Enum* root = new TrackedSubtract(&died, inner, b);
  xn_krEnum(root);
  EXPECT_EQ(root, nullptr);
  // The inner difference goes first as a1, a2, then itself; next b, whose parent link is followed
  // before b itself; the root's own entry comes last.
  EXPECT_EQ(died, (std::vector<std::string>{"a1", "a2", "difference", "b-parent", "b", "difference"}));
}

TEST_F(DisposalTest, KrEnumOnAFactoryDifferenceDestroysBothOperands) {
  std::vector<std::string> died;
  xn_Enum* diff = xn_cEnumSubtract(new Tracked("a", &died), new Tracked("b", &died));
  xn_krEnum(diff);
  EXPECT_EQ(diff, nullptr);
  // The factory's difference is not tracked and logs nothing, so just the operands appear, minuend
  // first.
  EXPECT_EQ(died, (std::vector<std::string>{"a", "b"}));
}

TEST_F(DisposalTest, KrEnumWithoutLinksDestroysTheOneEnumerator) {
  std::vector<std::string> died;
  xn_Enum* e = new Tracked("alone", &died);
  xn_krEnum(e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(died, (std::vector<std::string>{"alone"}));
}

}  // namespace
