#include "session/stats.h"

namespace nusk {

std::string referencesLines(const std::vector<Annotation>& annotations) {
  if (annotations.empty()) return {};
  std::string text = "\n";
  int number = 0;
  for (const Annotation& a : annotations) {
    text += '[';
    text += std::to_string(++number);
    text += "] ";
    if (!a.Citation.Title.empty()) text += a.Citation.Title + " - ";
    text += a.Citation.URL + "\n";
  }
  return text;
}

void printReferences(Output& out, const std::vector<Annotation>& annotations) {
  out.write(referencesLines(annotations));
}

}  // namespace nusk
