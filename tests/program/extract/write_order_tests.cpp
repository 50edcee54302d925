// Which pictures of a batch are written in record order: those whose
// names are the same but for the case of ASCII letters, within the batch
// or with a picture of the batch before still written in order.
#include "program/extract/write_order.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct item {
	const char *name;
	unsigned long key;
	bool in_order;
};

struct order_case {
	std::vector<const char *> before;   // names, each written in order
	std::vector<bool> before_in_order;
	std::vector<const char *> batch;
	std::vector<bool> in_order;         // as marked
};

TEST(WriteOrder, NamesTheSameButForCaseAreWrittenInRecordOrder)
{
	const order_case cases[] = {
		// Within a batch: equal but for case, and equal.
		{{}, {}, {"Ard", "ard"}, {true, true}},
		{{}, {}, {"news", "news"}, {true, true}},
		{{}, {}, {"ard", "ARD2", "zdf", "ard2"}, {false, true, false, true}},
		// Not the same: one letter, a longer name, a non-ASCII letter (only
		// ASCII is folded), case folding no further than letters ('[' is
		// not '{').
		{{}, {}, {"abc", "abd", "abcd"}, {false, false, false}},
		{{}, {}, {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}, {false, false}},
		{{}, {}, {"a[", "a{"}, {false, false}},
		// A name of the batch before, still written in order, and one
		// that an encoder has written already.
		{{"NEWS", "sport"}, {true, false}, {"news", "Sport", "kids"}, {true, false, false}},
	};
	for (const order_case &c : cases) {
		std::vector<item> before, batch;
		for (size_t i = 0; i < c.before.size(); i++)
			before.push_back({c.before[i], name_key(c.before[i]), c.before_in_order[i]});
		for (const char *name : c.batch)
			batch.push_back({name, 0, false});
		mark_in_order(batch.data(), (int)batch.size(), before.data(), (int)before.size());
		for (size_t i = 0; i < batch.size(); i++)
			EXPECT_EQ(batch[i].in_order, c.in_order[i])
			    << batch[i].name << " among " << batch.size() << " after " << before.size();
	}
}

} // namespace
