/*
 * Checks who owns the brokers when the aggregates of four interface modules are combined by
 * virtual inheritance. Fill puts a counting broker into each slot of an AllBrokers, and each
 * counter adds to a Deaths map when it is destroyed. The tests look at empty aggregates, at the
 * identity of shared bases, and at the destruction counts after release through different views.
 * The map is held by plain pointer, so it has to be declared before the aggregate that writes to
 * it.
 */
#include <map>
#include <memory>
#include <string>

#include <datetime/datetime.h>
#include <gtest/gtest.h>
#include <licenses/licenses.h>
#include <logmonitor/logmonitor.h>
#include <systemconfig/systemconfig.h>

namespace {

namespace datetime = vorn::iface::datetime;
namespace licenses = vorn::iface::licenses;
namespace logmonitor = vorn::iface::logmonitor;
namespace systemconfig = vorn::iface::systemconfig;

// An aggregate of all four modules, shaped like the one a client module
// builds on them: each shared base appears once.
struct AllBrokers : virtual licenses::InterfaceBrokers,
                    virtual logmonitor::InterfaceBrokers,
                    virtual datetime::InterfaceBrokers,
                    virtual systemconfig::InterfaceBrokers {};

// Counts destructions per module name.
using Deaths = std::map<std::string, int>;

// Derives from the real broker class, so its destructor runs only if deletion through the base
// pointer held in the aggregate is virtual. The count therefore tests that destructor too.
template <class Broker>
class CountedBroker final : public Broker {
 public:
  CountedBroker(Deaths* deaths, std::string name) : deaths_(deaths), name_(std::move(name)) {}
  // operator[] starts a missing name at 0, so a broker that is never destroyed leaves no entry and
  // the comparison with kEachOnce fails.
  ~CountedBroker() override { ++(*deaths_)[name_]; }

 private:
  Deaths* deaths_;
  std::string name_;
};

void Fill(AllBrokers& all, Deaths* deaths) {
  all.licensesBroker = std::make_unique<CountedBroker<licenses::InterfaceBroker>>(deaths, "licenses");
  all.logmonitorBroker = std::make_unique<CountedBroker<logmonitor::InterfaceBroker>>(deaths, "logmonitor");
  all.datetimeBroker = std::make_unique<CountedBroker<datetime::InterfaceBroker>>(deaths, "datetime");
  all.systemconfigBroker = std::make_unique<CountedBroker<systemconfig::InterfaceBroker>>(deaths, "systemconfig");
}

const Deaths kEachOnce = {{"datetime", 1}, {"licenses", 1}, {"logmonitor", 1}, {"systemconfig", 1}};

// The logmonitor aggregate also carries the datetime slot, and the systemconfig one the licenses
// slot, so both slots are checked in each.
TEST(SiblingBrokers, NewAggregatesHoldNoBrokers) {
  EXPECT_EQ(datetime::InterfaceBrokers().datetimeBroker, nullptr);
  EXPECT_EQ(licenses::InterfaceBrokers().licensesBroker, nullptr);
  const logmonitor::InterfaceBrokers logmonitor;
  EXPECT_EQ(logmonitor.logmonitorBroker, nullptr);
  EXPECT_EQ(logmonitor.datetimeBroker, nullptr);
  const systemconfig::InterfaceBrokers systemconfig;
  EXPECT_EQ(systemconfig.systemconfigBroker, nullptr);
  EXPECT_EQ(systemconfig.licensesBroker, nullptr);
}

TEST(SiblingBrokers, SharedBasesAppearOnceInTheWholeAggregate) {
  Deaths deaths;  // outlives the brokers
  AllBrokers all;
  Fill(all, &deaths);
  logmonitor::InterfaceBrokers& logmonitorView = all;
  systemconfig::InterfaceBrokers& systemconfigView = all;
  // Equal addresses prove a single base object. Without virtual inheritance there would be two,
  // and the conversion from AllBrokers would be ambiguous.
  EXPECT_EQ(&static_cast<datetime::InterfaceBrokers&>(logmonitorView), &static_cast<datetime::InterfaceBrokers&>(all));
  EXPECT_EQ(&static_cast<licenses::InterfaceBrokers&>(systemconfigView),
            &static_cast<licenses::InterfaceBrokers&>(all));
  EXPECT_EQ(logmonitorView.datetimeBroker.get(), all.datetimeBroker.get());
  EXPECT_EQ(systemconfigView.licensesBroker.get(), all.licensesBroker.get());
}

// However the aggregate is held when its last owner lets go, each broker is
// deleted once, through its virtual destructor.
TEST(SiblingBrokers, ReleasingTheAggregateThroughAnyViewDeletesEachBrokerOnce) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each takes the
    // pointer by value and so holds the last owner.
    void (*release)(std::shared_ptr<AllBrokers>);
  };
  const Case cases[] = {
      {"whole", [](std::shared_ptr<AllBrokers> all) { all.reset(); }},
      {"logmonitor view",
       [](std::shared_ptr<AllBrokers> all) {
         std::shared_ptr<logmonitor::InterfaceBrokers> view = all;
         all.reset();
         // The first owner has let go by now, so this shows that the view alone keeps the
         // aggregate alive.
         ASSERT_NE(view->logmonitorBroker, nullptr);
         view.reset();
       }},
      {"datetime view",
       [](std::shared_ptr<AllBrokers> all) {
         std::shared_ptr<datetime::InterfaceBrokers> view = all;
         all.reset();
         view.reset();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deaths deaths;
    auto all = std::make_shared<AllBrokers>();
    Fill(*all, &deaths);
    // Moved, not copied: a reference left in all would keep the brokers alive past the count
    // below.
    c.release(std::move(all));
    EXPECT_EQ(deaths, kEachOnce);
  }

  SCOPED_TRACE("delete through a base pointer");
  Deaths deaths;
  auto* all = new AllBrokers;
  Fill(*all, &deaths);
  // Unlike std::shared_ptr, which remembers how to delete the object it was made with,
  // std::unique_ptr deletes through the base type. This case thus depends on the aggregate's own
  // virtual destructor.
  std::unique_ptr<systemconfig::InterfaceBrokers> base(all);
  base.reset();
  EXPECT_EQ(deaths, kEachOnce);
}

}  // namespace
