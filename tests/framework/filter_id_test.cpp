// FilterIdCharacters undoes MakeFilterId for every byte at every position.
#include <gtest/gtest.h>

#include "filter_sdk/filter.h"

namespace {

TEST(FilterIdCharacters, UndoesMakeFilterIdForEveryByteAtEveryPosition) {
    for (int position = 0; position < 4; ++position) {
        for (unsigned value = 0; value < 256; ++value) {
            // The other three characters stay fixed and differ from one another, so a byte that
            // spills into a neighbour or lands in the wrong place shows up.
            char characters[4] = {'C', 'N', 'T', 'S'};
            characters[position] = static_cast<char>(static_cast<unsigned char>(value));
            const FilterId id = MakeFilterId(characters[0], characters[1], characters[2], characters[3]);
            const FilterIdText text = FilterIdCharacters(id);
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(text.text[i], characters[i]) << "byte " << value << " at " << position;
            }
            // The terminator must hold whatever the ID's bytes are, including zeros among them and
            // values above 0x7F.
            EXPECT_EQ(text.text[4], '\0');
        }
    }
}

}  // namespace
