// The built-in tables that template seeding uses: eight top-level SURYAs per
// template and, for each, eight sub-sphere names in position order. Names are
// stored exactly as written here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "tree/template_kind.h"

namespace zelva::tree {

// One top-level node of a template: its position (1 to 8, its place in the
// table) and its name.
struct TemplateSurya {
  std::uint32_t position;
  std::string_view name;
};

// Row n holds the eight sub-spheres of the SURYA at position n + 1; a name's
// place in its row (plus one) is its position.
using SubsphereRow = std::array<std::string_view, 8>;

inline constexpr std::array<TemplateSurya, 8> ENTERPRISE_SURYAS = {{
    {1, "Work"},
    {2, "Family"},
    {3, "Health"},
    {4, "Finance"},
    {5, "Identity"},
    {6, "Social"},
    {7, "Logistics"},
    {8, "Knowledge"},
}};

inline constexpr std::array<SubsphereRow, 8> ENTERPRISE_SUBSPHERES = {{
    {"Day Job", "Side Projects", "Career", "Skills", "Network", "Compensation", "Tools", "Schedule"},
    {"Spouse", "Children", "Parents", "Siblings", "Extended", "Home", "Pets", "Events"},
    {"Diet", "Exercise", "Sleep", "Mental", "Medical", "Injuries", "Habits", "Goals"},
    {"Income", "Expenses", "Investments", "Debts", "Savings", "Subscriptions", "Insurance", "Tax"},
    {"Values", "Beliefs", "Aspirations", "Heritage", "Records", "Hobbies", "Reading", "Public Profile"},
    {"Close Friends", "Acquaintances", "Online", "Communities", "Mentors", "Mentees", "Conflicts", "Reconnect"},
    {"Travel", "Errands", "Shopping", "Repairs", "Calendar", "Vehicles", "Documents", "Tasks"},
    {"Books", "Courses", "Articles", "Notes", "Quotes", "Concepts", "Languages", "Topics"},
}};

inline constexpr std::array<TemplateSurya, 8> DEVELOPER_SURYAS = {{
    {1, "Projects"},
    {2, "Architecture"},
    {3, "Management"},
    {4, "Training"},
    {5, "Infrastructure"},
    {6, "Security"},
    {7, "Incidents"},
    {8, "Tooling"},
}};

inline constexpr std::array<SubsphereRow, 8> DEVELOPER_SUBSPHERES = {{
    {"Active", "Backlog", "Archived", "Templates", "Demos", "Forks", "Experiments", "Customer"},
    {"System Design", "Data Model", "APIs", "Patterns", "Decisions", "Constraints", "Diagrams", "Reviews"},
    {"Standups", "Retros", "1-on-1s", "OKRs", "Hiring", "Performance", "Roadmap", "Budget"},
    {"Courses", "Tutorials", "Books", "Talks", "Conferences", "Mentoring", "Certifications", "Onboarding"},
    {"Cloud", "Servers", "Databases", "Networking", "CI/CD", "Monitoring", "Backups", "Costs"},
    {"Audits", "Compliance", "Access Control", "Encryption", "Pentests", "Policies", "Threats", "Vulnerabilities"},
    {"Open", "Resolved", "Postmortems", "Runbooks", "On-call", "Alerts", "Severity", "Communication"},
    {"IDE", "Languages", "Frameworks", "Libraries", "CLIs", "Editors", "Productivity", "Scripts"},
}};

// The SURYA table of a kind: empty for Empty.
std::span<const TemplateSurya> template_suryas(TemplateKind kind);

// The sub-sphere table of a kind, parallel to template_suryas: empty for Empty.
std::span<const SubsphereRow> template_subspheres(TemplateKind kind);

}  // namespace zelva::tree
