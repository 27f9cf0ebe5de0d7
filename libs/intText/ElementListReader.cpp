/*
 * Parses an element list in steps that survive a stream running dry. Each step reads its bytes,
 * stores the result in a member, marks the step done and sets a checkpoint, so a repeated read()
 * skips finished steps and rereads just the interrupted one. read() takes the count and loops over
 * readElement, which handles the common fields and then the part that depends on the code, with
 * readItems collecting choices. finishElement moves the gathered fields into the new element and
 * readies the members for the next.
 */
#include "libs/intText/ElementListReader.h"

#include <utility>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/InStream.h"

namespace intText {

namespace {

// An empty text is kept as null.
plat::String readText(rdr::InStream& in, int limit) {
  plat::String s = in.readString(unsigned(limit), true);
  if (s.empty()) s.reset();
  return s;
}

}  // namespace

void ElementListReader::read(rdr::InStream& in) {
  // -1 means no count has been read yet; a resumed call finds 0 or more here and goes straight on
  // with the elements.
  if (remaining_ == -1) {
    int count = in.readU16();
    if (count > UiElement::kMaxElements) throw plat::ProtocolError("too many elements");
    elements_.clear();
    elements_.reserve(size_t(count));
    remaining_ = count;
    in.setCheckpoint();
  }
  while (remaining_ > 0) readElement(in);
  remaining_ = -1;
  // Ids must be unique within one list, so the next list may use the same ones again.
  seenIds_.clear();
}

void ElementListReader::readElement(rdr::InStream& in) {
  // The code and id form one step and stay in locals until both have arrived. The insert into
  // seenIds_ follows the last read of the step; were it earlier, a reread after running dry would
  // report the element's own id as a duplicate.
  if (!haveId_) {
    int code = in.readU8();
    plat::String id = in.readString8(true);
    if (!kqexpr::isValidId(id)) throw plat::ProtocolError("invalid id");
    if (!seenIds_.insert(id).second) throw plat::ProtocolError("duplicate id '%s'", id.c_str());
    code_ = code;
    id_ = std::move(id);
    haveId_ = true;
    in.setCheckpoint();
  }
  if (!haveCondition_) {
    condition_ = readText(in, UiElement::kMaxCondition);
    haveCondition_ = true;
    in.setCheckpoint();
  }
  if (!haveAuxiliary_) {
    auxiliary_ = readText(in, UiElement::kMaxCondition);
    haveAuxiliary_ = true;
    in.setCheckpoint();
  }
  switch (code_) {
    // The whole body is one step: if value runs dry, label, echo and extraLabel are read again.
    // The element is allocated after the last read, so an exception from the stream cannot leak
    // it.
    case UiElement::kEdit: {
      plat::String label = readText(in, UiElement::kMaxLabel);
      bool echo = in.readU8() != 0;
      plat::String extraLabel = readText(in, UiElement::kMaxLabel);
      plat::String value = in.readString(UiElement::kMaxValue, true);
      auto* edit = new UiEdit(id_);
      edit->label = std::move(label);
      edit->echo = echo;
      edit->extraLabel = std::move(extraLabel);
      edit->value = std::move(value);
      finishElement(edit);
      break;
    }
    case UiElement::kChoice:
    case UiElement::kList: {
      readItems(in);
      // readItems returns once all items are in, so this is the full count even when they came
      // over several calls.
      int n = int(items_.size());
      if (code_ == UiElement::kChoice) {
        bool allowOther = in.readU8() != 0;
        if (n == 0 && !allowOther) throw plat::ProtocolError("no choices");
        int selected = in.readS32();
        // With allowOther, -1 stands for no preselected choice. An empty choice list therefore
        // accepts -1 alone, since 0 already fails selected >= n.
        bool noneSelected = allowOther && selected == -1;
        if (!noneSelected && (selected < 0 || selected >= n))
          throw plat::ProtocolError("invalid choice");
        auto* choice = new UiChoice(id_, {});
        // items_ and label_ are moved out after the last read; moving them earlier would lose them
        // if the flag or index had to be reread.
        choice->choices = std::move(items_);
        choice->label = std::move(label_);
        choice->allowOther = allowOther;
        choice->selected = selected;
        finishElement(choice);
      } else {
        if (n == 0) throw plat::ProtocolError("no choices");
        int selected = in.readS32();
        if (selected < 0 || selected >= n) throw plat::ProtocolError("invalid choice");
        auto* list = new UiList(id_, {});
        list->items = std::move(items_);
        list->label = std::move(label_);
        list->selected = selected;
        finishElement(list);
      }
      break;
    }
    case UiElement::kCheck: {
      plat::String label = readText(in, UiElement::kMaxLongText);
      bool checked = in.readU8() != 0;
      auto* check = new UiCheck(id_, nullptr);
      check->label = std::move(label);
      check->checked = checked;
      finishElement(check);
      break;
    }
    case UiElement::kMessage: {
      plat::String text = in.readString(UiElement::kMaxLongText, true);
      finishElement(new UiMessage(id_, text));
      break;
    }
    default:
      throw plat::ProtocolError("unexpected interactive element code %d", code_);
  }
  // Matches the state finishElement has just cleared: the next read starts at a new element's
  // code, and a rewind must not go back into the finished one.
  in.setCheckpoint();
}

void ElementListReader::readItems(rdr::InStream& in) {
  if (!haveLabel_) {
    label_ = readText(in, UiElement::kMaxLabel);
    haveLabel_ = true;
    in.setCheckpoint();
  }
  if (itemsLeft_ == -1) {
    int n = in.readU16();
    if (n > UiElement::kMaxChoices) throw plat::ProtocolError("too many choices");
    items_.clear();
    items_.reserve(size_t(n));
    itemsLeft_ = n;
    in.setCheckpoint();
  }
  // A checkpoint after each item keeps long lists from starting over. If the third of three items
  // runs dry, two stay in items_, itemsLeft_ is 1 and the next call reads just the third.
  while (itemsLeft_ > 0) {
    plat::String item = in.readString(UiElement::kMaxLabel, true);
    if (item.empty()) throw plat::ProtocolError("invalid choice");
    items_.push_back(std::move(item));
    itemsLeft_--;
    in.setCheckpoint();
  }
}

// Takes ownership of the element and clears the per-element progress.
void ElementListReader::finishElement(UiElement* element) {
  // The condition and auxiliary text must be moved out before clearProgress resets them.
  element->condition = std::move(condition_);
  element->auxiliary = std::move(auxiliary_);
  elements_.push_back(UiElementPtr(element));
  clearProgress();
  remaining_--;
}

void ElementListReader::clearProgress() {
  haveId_ = haveCondition_ = haveAuxiliary_ = haveLabel_ = false;
  id_.reset();
  condition_.reset();
  auxiliary_.reset();
  label_.reset();
  items_.clear();
  itemsLeft_ = -1;
}

ElementList ElementListReader::takeElements() {
  ElementList list = std::move(elements_);
  // A moved-from list has no guaranteed content, so it is emptied explicitly.
  elements_.clear();
  return list;
}

// Clears the reader's members but leaves the stream's position and checkpoint alone.
void ElementListReader::reset() {
  elements_.clear();
  remaining_ = -1;
  seenIds_.clear();
  clearProgress();
}

}  // namespace intText
