#pragma once

#include <juce_core/juce_core.h>

#include <vector>

#ifndef VELMIR_UF2_BLOCK_RULES
 #error "VELMIR_UF2_BLOCK_RULES must name tools/device_simulator/uf2-block-rules.txt"
#endif

//==============================================================================
/**
    What the RP2040 boot ROM takes from a 512-byte UF2 block, read from the table that the
    device simulator reads too (tools/device_simulator/uf2-block-rules.txt), so that the two
    stand-in boot loaders accept exactly the same blocks, and the image check's tests and its
    fuzz target hold the product's own constants to the same rules.
*/
class Uf2BlockRules final
{
public:
    static constexpr size_t blockSize = 512;

    enum class Test { equals, allOf, noneOf, atLeast, atMost, multipleOf, belowWordAt, unknown };

    /** One line of the table: the word at `offset` passes `test` against `value` (for
        belowWordAt, `value` is the offset of the other word). */
    struct Rule
    {
        size_t offset;
        Test test;
        juce::uint32 value;
    };

    Uf2BlockRules() : Uf2BlockRules (juce::File (VELMIR_UF2_BLOCK_RULES)) {}

    explicit Uf2BlockRules (const juce::File& table)
    {
        juce::StringArray lines;
        table.readLines (lines);

        for (auto line : lines)
        {
            auto fields = juce::StringArray::fromTokens (line.upToFirstOccurrenceOf ("#", false, false), true);
            fields.removeEmptyStrings();

            if (fields.size() >= 3)
                rules.push_back ({ (size_t) fields[0].getIntValue(), testNamed (fields[1]), parseNumber (fields[2]) });
        }

        jassert (! rules.empty());
    }

    bool accepts (const juce::uint8* block) const
    {
        for (const auto& rule : rules)
            if (! holds (rule, block))
                return false;

        return ! rules.empty();
    }

    const std::vector<Rule>& getRules() const  { return rules; }

    static bool holds (const Rule& rule, const juce::uint8* block)
    {
        const auto word = wordAt (block, rule.offset);

        switch (rule.test)
        {
            case Test::equals:       return word == rule.value;
            case Test::allOf:        return (word & rule.value) == rule.value;
            case Test::noneOf:       return (word & rule.value) == 0;
            case Test::atLeast:      return word >= rule.value;
            case Test::atMost:       return word <= rule.value;
            case Test::multipleOf:   return rule.value != 0 && word % rule.value == 0;
            case Test::belowWordAt:  return word < wordAt (block, rule.value);
            case Test::unknown:      break;
        }

        return false;
    }

    static juce::uint32 wordAt (const juce::uint8* block, size_t offset)
    {
        return juce::ByteOrder::littleEndianInt (block + offset);
    }

private:
    static Test testNamed (const juce::String& name)
    {
        const juce::StringArray names { "equals", "allOf", "noneOf", "atLeast", "atMost", "multipleOf", "belowWordAt" };
        const auto index = names.indexOf (name);
        jassert (index >= 0);   // a rule that this reader does not know accepts nothing
        return index >= 0 ? (Test) index : Test::unknown;
    }

    static juce::uint32 parseNumber (const juce::String& text)
    {
        return text.startsWithIgnoreCase ("0x") ? (juce::uint32) text.substring (2).getHexValue64()
                                                : (juce::uint32) text.getLargeIntValue();
    }

    std::vector<Rule> rules;
};
