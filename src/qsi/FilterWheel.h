#pragma once
// Filter wheel definitions: a name and one record per position (filter name, focus offset,
// trim), stored per camera serial in the settings file:
// - "SOFTWARE/QSI/" + serial + "/FilterWheel/Names": one key per stored definition, value empty;
// - "SOFTWARE/QSI/" + serial + "/FilterWheels/" + name: "NumFilters", then "FilterName" + p,
//   "FilterFocusOffset" + p and "FilterTrim" + p for each position p from 1.
// NumFilters always equals the number of filters, also after a load filled a definition up to
// the camera's positions, so a later save keeps every position. A stored count below 1 or above
// 255 does not load (a position travels to the camera as one byte).

#include <cstdint>
#include <string>
#include <vector>

struct Filter {
    std::string Name = "Unassigned";
    int32_t Offset = 0; // focus offset
    int16_t Trim = 0;   // position trim for the camera's filter-trim command
};

class FilterWheel {
public:
    FilterWheel() = default;                 // empty definition
    explicit FilterWheel(int32_t positions); // "Default", filters "Position 1" ...

    void AddFilter(const Filter &filter);
    // True when a definition of at least one filter is stored under `name`; filled up to
    // `positions` with new filters.
    bool Load(const std::string &serial, const std::string &name, int32_t positions);
    void Save(const std::string &serial) const;
    void Delete(const std::string &serial) const;
    // Appends every stored definition of the camera that loads, names ascending by bytes.
    static void GetWheels(const std::string &serial, std::vector<FilterWheel> &wheels, int32_t positions);

    std::vector<Filter> Filters;
    std::string Name;
    int32_t NumFilters = 0;

    static constexpr int32_t MaxFilters = 255;
};
