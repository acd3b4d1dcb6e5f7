/*
 * Reads, writes and deletes filter wheel definitions in the settings file through QSIRegistry.
 * Each definition has its own numbered-key section, and a names section lists it. Load rebuilds
 * Filters from the numbered keys and pads it up to the camera's positions. Save writes the name
 * into the names list and then every position, and GetWheels walks that list and loads each name.
 * Filters only grows through AddFilter, which keeps NumFilters in step with it.
 */
#include "FilterWheel.h"

#include "QSIRegistry.h"

#include <list>

namespace {
// Each key in this section is a definition's name, and its value is left empty.
std::string namesSection(const std::string &serial) {
    return "SOFTWARE/QSI/" + serial + "/FilterWheel/Names";
}
// This path sits under "FilterWheels", while the names list sits under "FilterWheel".
std::string wheelSection(const std::string &serial, const std::string &name) {
    return "SOFTWARE/QSI/" + serial + "/FilterWheels/" + name;
}
} // namespace

// For example, 3 positions gives "Position 1" to "Position 3", each with offset 0 and trim 0. A
// zero or negative count leaves an empty definition named "Default".
FilterWheel::FilterWheel(int32_t positions) : Name("Default") {
    for (int32_t p = 1; p <= positions; ++p)
        AddFilter(Filter{"Position " + std::to_string(p), 0, 0});
}

// Filters only grows here, so NumFilters stays equal to Filters.size().
void FilterWheel::AddFilter(const Filter &filter) {
    Filters.push_back(filter);
    ++NumFilters;
}

// The name and filters are reset before reading, so a failed load leaves an empty definition named
// `name` rather than the previous contents.
bool FilterWheel::Load(const std::string &serial, const std::string &name, int32_t positions) {
    const std::string section = wheelSection(serial, name);
    Name = name;
    Filters.clear();
    NumFilters = 0;
    QSIRegistry registry;
    const int32_t stored = registry.GetNumber(section, "NumFilters", 0);
    // A missing NumFilters key reads as 0 and is rejected here, like any count above MaxFilters.
    if (stored < 1 || stored > MaxFilters)
        return false;
    for (int32_t p = 1; p <= stored; ++p) {
        const std::string position = std::to_string(p);
        Filter filter;
        // A missing key gives "Unnamed", while a stored empty name becomes "Position p", for
        // example "Position 3".
        filter.Name = registry.GetString(section, "FilterName" + position, "Unnamed");
        if (filter.Name.empty())
            filter.Name = "Position " + position;
        filter.Offset = registry.GetNumber(section, "FilterFocusOffset" + position, 0);
        // Only the low 16 bits are kept, so a stored 65535 reads back as a trim of -1.
        filter.Trim = static_cast<int16_t>(registry.GetNumber(section, "FilterTrim" + position, 0) & 0xFFFF);
        AddFilter(filter);
    }
    // Padding fills with default filters ("Unassigned", 0, 0). A stored count of 5 with 8
    // positions adds three. A stored count above `positions` is kept whole.
    while (NumFilters < positions && NumFilters < MaxFilters)
        AddFilter(Filter{});
    return true;
}

void FilterWheel::Save(const std::string &serial) const {
    const std::string section = wheelSection(serial, Name);
    // A name the file cannot list is not stored at all, so no section is left unlisted.
    if (!QSIRegistry::IsStorableKey(Name) || !QSIRegistry::IsStorableSection(section) ||
        !QSIRegistry::IsStorableSection(namesSection(serial)))
        return;
    QSIRegistry registry;
    registry.SetString(namesSection(serial), Name, "");
    registry.SetNumber(section, "NumFilters", NumFilters);
    // Positions are numbered from 1, and the loop is bounded by both NumFilters and the vector's
    // size.
    for (int32_t p = 1; p <= NumFilters && p <= static_cast<int32_t>(Filters.size()); ++p) {
        const std::string position = std::to_string(p);
        const Filter &filter = Filters[static_cast<size_t>(p - 1)];
        registry.SetString(section, "FilterName" + position, filter.Name);
        registry.SetNumber(section, "FilterFocusOffset" + position, filter.Offset);
        registry.SetNumber(section, "FilterTrim" + position, filter.Trim);
    }
}

// Both the list entry and the section are removed, so GetWheels no longer finds this name.
void FilterWheel::Delete(const std::string &serial) const {
    QSIRegistry registry;
    registry.DeleteKey(namesSection(serial), Name);
    registry.DeleteSection(wheelSection(serial, Name));
}

void FilterWheel::GetWheels(const std::string &serial, std::vector<FilterWheel> &wheels, int32_t positions) {
    std::list<std::string> names;
    {
        // This registry object goes out of scope before the loads, each of which creates its own.
        QSIRegistry registry;
        registry.GetKeyNames(namesSection(serial), names);
    }
    for (const std::string &name : names) {
        FilterWheel wheel;
        // Definitions that fail to load are skipped. `wheels` is appended to, not cleared.
        if (wheel.Load(serial, name, positions))
            wheels.push_back(wheel);
    }
}
