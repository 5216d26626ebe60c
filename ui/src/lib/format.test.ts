import { describe, expect, it } from "vitest";
import { exchangeName, formatMoney, formatPrice, formatQty, formatSigned, formatSignedNum, formatSize } from "./format";

type F = (v: number | null | undefined) => string;

// [formatter, input, text]
const cases: [string, F, number | null | undefined, string][] = [
  ["money", formatMoney, 12.5, "12.50"],
  ["money", formatMoney, 0, "0.00"],
  ["money", formatMoney, null, "--"],
  ["money", formatMoney, undefined, "--"],
  ["money", formatMoney, 0.125, "0.13"], // exact binary tie: away from zero
  ["money", formatMoney, -0.125, "-0.13"],
  ["money", formatMoney, 1.005, "1.00"], // really 1.00499…: multiply-and-round says 1.01
  ["money", formatMoney, 8.345, "8.35"], // really 8.3450000000000006…
  ["money", formatMoney, -3.999, "-4.00"],
  ["money", formatMoney, 1234567.891, "1234567.89"], // no separators
  ["money", formatMoney, 1e21, "1000000000000000000000.00"], // never exponent notation
  ["money", formatMoney, -(2 ** 70), "-1180591620717411303424.00"],
  ["money", formatMoney, -2.5e22, "-24999999999999997902848.00"], // the exact binary value
  ["money", formatMoney, Number.NaN, "--"],
  // Cents from $1.00 up, hundredths of a cent below, and the decimals a price has beyond them.
  ["price", formatPrice, 12.5, "12.50"],
  ["price", formatPrice, 187.42, "187.42"],
  ["price", formatPrice, 187.425, "187.425"], // a print between the cents, not at the ask
  ["price", formatPrice, 187.4251, "187.4251"],
  ["price", formatPrice, 10 + 0.03, "10.03"], // the binary noise of a sum is no decimal
  ["price", formatPrice, 98765.43, "98765.43"],
  ["price", formatPrice, 1.005, "1.005"],
  ["price", formatPrice, 0.123, "0.1230"],
  ["price", formatPrice, 0.1233, "0.1233"],
  ["price", formatPrice, 0.12345, "0.12345"],
  ["price", formatPrice, 0.99995, "0.99995"],
  ["price", formatPrice, 1, "1.00"],
  ["price", formatPrice, 187.4234567, "187.4235"], // an average: two decimals past the cent at most
  ["price", formatPrice, 1234567.891, "1234567.891"],
  ["price", formatPrice, 1e21, "1000000000000000000000.00"],
  ["price", formatPrice, null, "--"],
  ["price", formatPrice, undefined, "--"],
  ["price", formatPrice, Number.NaN, "--"],
  ["size", formatSize, 2_500_000, "2.50M"],
  ["size", formatSize, 1_000_000, "1.00M"],
  ["size", formatSize, 1_500, "1.5K"],
  ["size", formatSize, 1_000, "1.0K"],
  ["size", formatSize, 250, "250"],
  ["size", formatSize, 999_999, "1000.0K"], // the million test sees the unrounded value
  ["size", formatSize, 999.6, "1000"],
  ["size", formatSize, 999.4, "999"],
  ["size", formatSize, 0.5, "1"],
  ["size", formatSize, -5_000, "-5000"], // negative sizes never get a suffix
  ["size", formatSize, 0, "--"],
  ["size", formatSize, -0, "--"],
  ["size", formatSize, null, "--"],
  ["signed", formatSigned, 3, "+3.00"],
  ["signed", formatSigned, -1.5, "-1.50"],
  ["signed", formatSigned, -0.001, "-0.00"], // the sign test sees a negative value
  ["signed", formatSigned, 0.001, "+0.00"],
  ["signed", formatSigned, 0, "+0.00"],
  ["signed", formatSigned, -0, "+0.00"],
  ["signed", formatSigned, 0.125, "+0.13"],
  ["signed", formatSigned, null, "--"],
  ["qty", formatQty, 100, "100"],
  ["qty", formatQty, 0.5, "0.50"],
  ["qty", formatQty, 1.999, "2.00"], // not whole, so two decimals
  ["qty", formatQty, -100, "-100"],
  ["qty", formatQty, -0.25, "-0.25"],
  ["qty", formatQty, 0, "0"],
  ["qty", formatQty, undefined, "--"],
  ["signedNum", formatSignedNum as F, 0, "+0.00"],
  ["signedNum", formatSignedNum as F, -12.345, "-12.35"], // -12.3450000000000006…
  ["signedNum", formatSignedNum as F, 7, "+7.00"],
];

describe("number formatters", () => {
  it.each(cases)("%s of %s", (_name, f, input, text) => {
    expect(f(input)).toBe(text);
  });

  it("round every two-decimal tie away from zero and every other value to the nearer neighbour", () => {
    // Against exact decimal arithmetic on the binary value: k/8 are exact ties, the rest are not.
    for (let k = -4000; k <= 4000; k++) {
      const v = k / 8;
      const scaled = BigInt(Math.abs(k)) * 100n; // |v| * 800, exactly
      let cents = scaled / 8n;
      const rest = scaled % 8n;
      if (rest * 2n >= 8n) cents += 1n; // half or more: away from zero
      const digits = cents.toString().padStart(3, "0");
      const expected = `${v < 0 ? "-" : ""}${digits.slice(0, -2)}.${digits.slice(-2)}`;
      expect(formatMoney(v)).toBe(expected);
    }
  });

  // [price, the instrument's increment, text]
  it.each<[number, number | null, string]>([
    [0.1233, 0.01, "0.1233"], // a cent increment, yet the level lies between the cents
    [0.12, 0.01, "0.12"],
    [187.42, 0.0001, "187.4200"],
    [10.1, 0.05, "10.10"],
    [50.5, 0.25, "50.50"],
    [187, 1, "187"],
    [187.5, 1, "187.5"],
    [0.12, Number.NaN, "0.1200"], // no usable increment: the market's minimum
    [0.12, -0.01, "0.1200"],
  ])("a price of %s on an increment of %s shows as %s", (price, increment, text) => {
    expect(formatPrice(price, increment)).toBe(text);
  });
});

describe("exchangeName", () => {
  it.each([
    ["Q", "NASDAQ"],
    ["T", "NASDAQ"],
    ["D", "ADF"],
    ["P", "ARCA"],
    ["W", "CBOE"],
    ["L", "LTSE"],
    ["ARCA", "ARCA"], // already a name
    ["ZZ", "ZZ"],
    ["", ""],
    ["q", "q"],
    ["constructor", "constructor"], // not a property of some object
    ["toString", "toString"],
  ])("%s is shown as %s", (code, name) => {
    expect(exchangeName(code)).toBe(name);
  });
});
