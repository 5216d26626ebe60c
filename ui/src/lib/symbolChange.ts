// Every order goes for the symbol the field shows: while a change to another symbol is under way the
// ladder, the order bar and the field may each show another one, so no order goes out.
export function symbolChangeRefusal(store: { symbolChange: string | null }): string | null {
  return store.symbolChange === null ? null : `Symbol change to ${store.symbolChange} under way: order not sent`;
}
