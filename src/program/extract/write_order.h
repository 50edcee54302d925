// Which pictures of a batch of records must be written in record order:
// those whose names some file systems take for one file (the same but for
// the case of ASCII letters), so that the last record's picture is the
// file, whichever thread encodes it.
#ifndef CRESTPACK_WRITE_ORDER_H
#define CRESTPACK_WRITE_ORDER_H

#include <strings.h>

// A name's key: the same for names that are the same but for the case of
// ASCII letters.
inline unsigned long name_key(const char *name)
{
	unsigned long h = 14695981039346656037UL;
	for (; *name; name++) {
		unsigned char c = (unsigned char)*name;
		h = (h ^ (c >= 'A' && c <= 'Z' ? c + 32 : c)) * 1099511628211UL;
	}
	return h;
}

// Marks the `n` items whose picture must be written in record order, by
// the reading thread: those whose name another item of the batch shares,
// or an item of the batch before (`before`, `nbefore`) whose picture is
// written in order still (while the encoders work on this one). Each
// item has a `name`, and a `key` and an `in_order` that this sets.
template <typename Item>
void mark_in_order(Item *items, int n, const Item *before, int nbefore)
{
	auto same = [](const Item &a, const Item &b) {
		return a.key == b.key && strcasecmp(a.name, b.name) == 0;
	};
	for (int i = 0; i < n; i++) {
		items[i].key = name_key(items[i].name);
		items[i].in_order = false;
	}
	for (int i = 0; i < n; i++) {
		Item &item = items[i];
		for (int j = i + 1; j < n; j++)
			if (same(item, items[j]))
				item.in_order = items[j].in_order = true;
		for (int j = 0; !item.in_order && j < nbefore; j++)
			if (before[j].in_order && same(item, before[j]))
				item.in_order = true;
	}
}

#endif
