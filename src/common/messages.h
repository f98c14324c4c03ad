#pragma once
#ifndef BREVON_LAYER_USES_COMMON
#error "this target's layer may not use common/ (cmake/BrevonLayers.cmake)"
#endif
// The system's own texts, one entry each, keyed by code. Everything that tells
// the user something (GUI boxes, CLI errors, simulator checks, tests) takes the
// text from here, so a wording lives in exactly one place.
//
// Entries are UTF-8 and must stay exactly as the users know them (typos
// included). Texts with %s / %u take printf-style arguments; see FormatMessage,
// which checks them against the text when the call is compiled.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

namespace brevon {

// Sentences that entries below combine; each is written only here.
#define BREVON_TEXT_SECOND_TOKEN "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!"
#define BREVON_TEXT_NOT_FOUND "Brevon o podanym ID odbiorcy nie został odnaleziony!"
#define BREVON_TEXT_UNRECOGNISED "Wystąpił nierozpoznany błąd!"
#define BREVON_TEXT_PROGRAMMING_NOT_RUN "Programowanie Brevonu nie zostanie przeprowadzone!"
#define BREVON_TEXT_FORMATTING_NOT_RUN "Formatowanie Brevonu nie zostanie przeprowadzone!"
#define BREVON_TEXT_FORMAT_NOT_CONFIRMED "Formatowanie Brevonu nie zostało potwierdzone!"

// X(code, text): add new entries at the end of their group.
#define BREVON_MESSAGES(X)                                                                                       \
    /* token search and the secure session */                                                                   \
    X(SecondToken, BREVON_TEXT_SECOND_TOKEN)                                                                     \
    X(TokenNotFound, BREVON_TEXT_NOT_FOUND)                                                                      \
    /* project files and the record file */                                                                     \
    X(FileOpenError, "Błąd otwarcia pliku.")                                                                     \
    X(FileFormatError, "Błędny formast pliku.")                                                                  \
    X(WrongPassword, "Błędne hasło.")                                                                            \
    X(FileReadError, "Błąd odczytu pliku.")                                                                      \
    X(FileWriteError, "Błąd zapisu do pliku.")                                                                   \
    X(FileCloseError, "Błąd zamknięcia pliku.")                                                                  \
    X(PasswordNotCp1250,                                                                                         \
      "Hasło zawiera znak, którego nie można zapisać w stronie kodowej Windows-1250. Użyj innego hasła.")        \
    X(PasswordsDiffer, "Wprowadzone hasła są różne!")                                                             \
    X(UnsavedChangesQuestion, "Projekt został zmieniony. Zapisać zmiany?")                                         \
    X(UntitledProject, "nowy projekt")                                                                              \
    X(WaitWindowCloseRefused, "Operacja trwa; okno zamknie się samo po jej zakończeniu.")                        \
    X(EmptyPasswordQuestion, "Hasło jest puste: plik będzie można otworzyć bez hasła. Zapisać mimo to?")           \
    X(PasswordPrompt, "Hasło dostępu do pliku projektu: ")                                                          \
    X(ProjectFileMissing, "Plik projektu %s nie istnieje.")                                                        \
    /* a new project and the table sizes */                                                                     \
    X(ZeroRecipientId, "ID odbiorcy Brevonu nie może być równe zero!")                                             \
    X(ConnectExactlyOneToken, "Aby odczytać właściwości Brevonu podłącz dokładnie jeden Brevon!")                  \
    X(ProjectNotCreated, "Projekt nie zostanie utworzony!")                                                        \
    X(TokenAccessError, "Błąd dostępu do Brevonu:%s")                                                              \
    X(TableTooLarge, "%s (%s = %lu) przekracza %lu pozycji obsługiwanych przez program!")                          \
    X(MemoryTableName, "Rozmiar pamięci nieulotnej")                                                               \
    X(PasswordTableName, "Rozmiar tablicy haseł")                                                                  \
    X(CounterTableName, "Ilość liczników")                                                                         \
    /* the main window */                                                                                         \
    X(ExitQuestion, "Zakończyć program?")                                                                          \
    X(ProjectExistsQuestion,                                                                                        \
      "Projekt jest już utworzony.\nUtworzenie nowego projekty spowoduje utratę wszystkich niezapisanych "        \
      "informacji.\nCzy utworzyć nowy projekt?")                                                                   \
    /* the main window's status line after a token operation */                                                    \
    X(StatusLineFailed, "Niepowodzenie: %s")                                                                       \
    X(StatusLineRead, "Odczytano %s")                                                                              \
    X(StatusLineWritten, "Zapisano %s")                                                                            \
    X(StatusLineConfigWritten, "Zapisano konfigurację: %s")                                                        \
    X(StatusLineSectorsReadAttempt, "odczyt sektorów")                                                             \
    X(StatusLineSectorsWriteAttempt, "zapis sektorów")                                                             \
    X(StatusLineCountersReadAttempt, "odczyt liczników")                                                           \
    X(StatusLineCountersWriteAttempt, "zapis liczników")                                                           \
    X(StatusLineConfigsWriteAttempt, "zapis konfiguracji liczników")                                               \
    X(StatusLineSectorRead, "Odczytano sektor nr %u")                                                              \
    X(StatusLineSectorReadAttempt, "odczyt sektora nr %u")                                                         \
    X(StatusLineSectorWritten, "Zapisano sektor nr %u")                                                            \
    X(StatusLineSectorWriteAttempt, "zapis sektora nr %u")                                                         \
    X(StatusLineCounterRead, "Odczytano licznik nr %u")                                                            \
    X(StatusLineCounterReadAttempt, "odczyt licznika nr %u")                                                       \
    X(StatusLineCounterWritten, "Zapisano licznik nr %u")                                                          \
    X(StatusLineCounterWriteAttempt, "zapis licznika nr %u")                                                       \
    X(StatusLineCounterConfigWritten, "Zapisano konfigurację licznika nr %u")                                      \
    X(StatusLineCounterConfigAttempt, "zapis konfiguracji licznika nr %u")                                         \
    X(StatusLineCounterIncremented, "Zwiększono i odczytano licznik nr %u")                                        \
    X(StatusLineCounterIncrementAttempt, "zwiększenie licznika nr %u")                                             \
    X(StatusLineCounterDecremented, "Zmniejszono i odczytano licznik nr %u")                                       \
    X(StatusLineCounterDecrementAttempt, "zmniejszenie licznika nr %u")                                            \
    X(StatusLineEncryptedCounterRead, "Odczytano zaszyfrowany licznik nr %u")                                      \
    X(StatusLineEncryptedCounterAttempt, "odczyt zaszyfrowanego licznika nr %u")                                   \
    X(StatusLineEncrypted, "Zaszyfrowano dane hasłem nr %u")                                                       \
    X(StatusLineEncryptAttempt, "szyfrowanie hasłem nr %u")                                                        \
    X(StatusLineDecrypted, "Rozszyfrowano dane hasłem nr %u")                                                      \
    X(StatusLineDecryptAttempt, "rozszyfrowanie hasłem nr %u")                                                     \
    X(StatusLineFormatted, "Sformatowano Brevon %s")                                                               \
    X(StatusLineProgrammed, "Zaprogramowano Brevon %s")                                                            \
    X(StatusLineCreatedFromToken, "Utworzono nowy projekt z właściwościami odczytanymi z Brevonu %s")              \
    X(StatusLineCreatedWithDefaults, "Utworzono nowy projekt z domyślnymi właściwościami dla Brevonu %s")          \
    X(StatusLineNotCreated, "Nie utworzono nowego projektu")                                                       \
    X(StatusLineVerified, "Zweryfikowano Brevon %s: zgodny z projektem")                                           \
    X(StatusLineNotVerified, "Weryfikacja Brevonu %s nie potwierdziła zgodności z projektem")                      \
    X(StatusLineSaved, "Zapisano projekt do %s")                                                                   \
    X(StatusLineNotSaved, "Nie zapisano projektu do %s")                                                           \
    X(StatusLineLoaded, "Wczytano projekt z %s")                                                                   \
    X(StatusLineNotLoaded, "Nie wczytano projektu z %s")                                                           \
    X(StatusLineSaveCancelled, "Nie zapisano projektu")                                                             \
    X(StatusLineLoadCancelled, "Nie wczytano projektu")                                                             \
    X(StatusLineNotFormatted, "Nie sformatowano Brevonu %s")                                                        \
    X(StatusLineNotProgrammed, "Nie zaprogramowano Brevonu %s")                                                     \
    X(StatusLineVerifyFailed, "Nie zweryfikowano Brevonu %s: %s")                                                   \
    X(StatusLineSectorsFew, "sektory")                                                                              \
    X(StatusLineSectorsMany, "sektorów")                                                                            \
    X(StatusLineCountersFew, "liczniki")                                                                            \
    X(StatusLineCountersMany, "liczników")                                                                          \
    X(StatusLineUndone, "Cofnięto: %s")                                                                             \
    X(StatusLineRedone, "Przywrócono: %s")                                                                          \
    X(HistoryPasswordEdit, "edycja hasła nr %u")                                                                    \
    X(HistorySectorEdit, "edycja sektora nr %u")                                                                    \
    X(HistoryCounterEdit, "edycja licznika nr %u")                                                                  \
    /* the series window */                                                                                      \
    X(SeriesProject, "ID odbiorcy %s; sektory %u, hasła %u, liczniki %u")                                           \
    X(SeriesNoProjectShort, "brak projektu")                                                                        \
    X(SeriesCounters, "OK: %u   Błędy: %u   Brevonów na godzinę: %lld")                                             \
    X(SeriesCountersNoRate, "OK: %u   Błędy: %u")                                                                    \
    X(SeriesStepFailed, "BŁĄD!")                                                                                     \
    X(SeriesRefused, "Błąd: %s")                                                                                    \
    X(SeriesNoProject, "brak projektu.")                                                                            \
    X(SeriesNewRecordsButton, "przycisk Nowy rejestr…")                                                            \
    X(SeriesRecordsCreated, "Utworzono nowy rejestr %s.")                                                           \
    X(SeriesStarted, "Seria %lld w %s.")                                                                            \
    X(SeriesFinished, "Seria zakończona: %u OK, %u z błędem.")                                                      \
    X(SeriesStopping, "Seria zakończy się po bieżącym Brevonie.")                                                   \
    X(SeriesConnectToken, "Podłącz Brevon...")                                                                      \
    X(SeriesToken, "Brevon %s")                                                                                     \
    X(SeriesTokenSerial, ", numer %llu")                                                                            \
    X(SeriesTokenFailed, "błąd (%s): %s")                                                                           \
    X(SeriesRemoveToken, " — odłącz Brevon")                                                                        \
    X(SeriesFieldRecords, "Plik rejestru")                                                                          \
    X(SeriesFieldCount, "Liczba Brevonów")                                                                          \
    X(SeriesFieldFormatPassword, "Hasło formatowania")                                                              \
    X(SeriesFieldSerial, "Numer seryjny")                                                                           \
    X(SeriesFieldData, "Dane Brevonów")                                                                             \
    X(SeriesFieldRandomKeys, "Losowe hasła")                                                                        \
    X(SeriesFieldRecordsPassword, "Hasło rejestru")                                                                 \
    X(SeriesFieldStation, "Stanowisko")                                                                             \
    X(SeriesFieldBatch, "Seria wspólna")                                                                            \
    X(SeriesFieldEvents, "Plik zdarzeń")                                                                            \
    X(SeriesEventsUnwritable, "%s: nie można otworzyć pliku %s: %s.")                                              \
    X(SeriesStatusOk, "OK")                                                                                         \
    X(SeriesStatusNotVerified, "niesprawdzony: %s")                                                                 \
    X(SeriesFinishedNotVerified, "Seria zakończona: %u OK, %u niesprawdzonych, %u z błędem.")                        \
    X(SeriesCountersNotVerified, "OK: %u   Niesprawdzone: %u   Błędy: %u   Brevonów na godzinę: %lld")              \
    X(SeriesCountersNotVerifiedNoRate, "OK: %u   Niesprawdzone: %u   Błędy: %u")                                    \
    X(SeriesWarning, "Uwaga: %s")                                                                                   \
    /* the production line's set-up and run (brevonctl line run and the series window); %s first: the field */   \
    X(LineSerialSyntax, "%s: oczekiwano START:SEKTOR:PRZESUNIĘCIE[:BAJTY]")                                        \
    X(LineSerialWidth, "%s: liczba bajtów '%s' nie mieści się w zakresie od 1 do 8")                               \
    X(LineSerialStart, "%s: numer początkowy '%s' nie mieści się w %u bajtach (najwyżej %llu)")                   \
    X(LineSerialSector, "%s: '%s' nie jest numerem sektora")                                                       \
    X(LineSerialOffset, "%s: przesunięcie '%s' nie mieści się w zakresie od 0 do 15")                              \
    X(LineSerialPastSector, "%s: %u bajtów od przesunięcia %u wychodzi poza 16 bajtów sektora")                    \
    X(LineSerialSectorOutside, "%s: sektor %u jest poza projektem (sektorów: %u)")                                  \
    X(LineSerialsDoNotFit, "%s: %llu numerów od %llu nie mieści się w %u bajtach (najwyżej %llu)")                  \
    X(LineFormatPasswordSyntax, "%s: oczekiwano 10 cyfr szesnastkowych")                                            \
    X(LineKeyNotNumber, "%s: '%s' nie jest numerem hasła")                                                          \
    X(LineKeyTwice, "%s: hasło %u podano dwa razy")                                                                 \
    X(LineKeyOutside, "%s: hasło %u jest poza projektem (haseł: %u)")                                               \
    X(LineCountZero, "%s: co najmniej 1")                                                                           \
    X(LineDataUnreadable, "%s: nie można odczytać pliku %s: %s")                                                    \
    X(LineDataError, "%s: plik %s: %s")                                                                             \
    X(LineDataAtLine, "wiersz %d: %s")                                                                              \
    X(LineCsvNotUtf8, "plik nie jest tekstem UTF-8")                                                                \
    X(LineCsvQuoteInField, "cudzysłów wewnątrz pola")                                                               \
    X(LineCsvTextAfterQuote, "tekst po zamykającym cudzysłowie")                                                    \
    X(LineCsvQuoteNotClosed, "cudzysłów nie został zamknięty")                                                     \
    X(LineCsvNoHeader, "plik nie ma wiersza nagłówka")                                                             \
    X(LineCsvColumnTwice, "kolumna '%s' występuje dwa razy")                                                       \
    X(LineCsvSectorColumn, "kolumna '%s': projekt ma sektory od 0 do %lld")                                         \
    X(LineCsvCounterColumn, "kolumna '%s': projekt ma liczniki od 0 do %lld")                                       \
    X(LineCsvUnknownColumn, "nieznana kolumna '%s' (label, memory[N] lub counter[N])")                              \
    X(LineCsvNoRows, "plik nie ma wierszy z danymi")                                                               \
    X(LineCsvFieldCount, "pól: %u, a nagłówek ma ich %u")                                                          \
    X(LineCsvLabelControl, "etykieta zawiera znak sterujący")                                                      \
    X(LineCsvLabelBidi, "etykieta zawiera znak kierunku tekstu (%s)")                                             \
    X(LineCsvLabelInvisible, "etykieta zawiera niewidoczny znak lub separator wierszy (%s)")                       \
    X(LineCsvLabelLong, "etykieta jest dłuższa niż 256 bajtów")                                                    \
    X(LineCsvNotHex, "%s: '%s' to nie 32 cyfry szesnastkowe")                                                      \
    X(LineCsvNotCounter, "%s: '%s' nie mieści się w zakresie od 0 do 65535")                                       \
    X(LineNoRecords, "%s: podaj ścieżkę pliku")                                                                     \
    X(LineRecordsUnusable, "%s: nie można użyć rejestru %s (%s)")                                                   \
    X(LineRecordsMissing, "%s: rejestr %s nie istnieje (nowy tworzy %s)")                                         \
    X(LineRecordsPasswordEmpty, "%s: hasło rejestru jest puste")                                                    \
    X(LineRecordsPasswordWrong, "%s: błędne hasło rejestru")                                                        \
    X(LineRecordsKeysFailed, "%s: nie można użyć hasła rejestru (%s)")                                              \
    X(LineBatchFailed, "%s: nie można rozpocząć serii (%s)")                                                        \
    X(LineStationInvalid, "%s: niepoprawna nazwa stanowiska (%s)")                                                  \
    X(LineBatchNameInvalid, "%s: niepoprawna nazwa serii (%s)")                                                     \
    X(LineBatchJoinRefused, "%s: nie można dołączyć do serii (%s)")                                                 \
    X(LineRecoverRefused, "Nie można odzyskać rekordów stanowiska: %s.")                                          \
    X(LineNotVerifiable,                                                                                            \
      "Projektu nie można sprawdzić po zaprogramowaniu (żadne hasło nie ma prawa odczytu ani szyfrowania): "      \
      "Brevony będą oznaczone jako niesprawdzone.")                                                                 \
    X(LineTokenNotVerified, "Sprawdzenie po zaprogramowaniu niczego nie potwierdziło")                             \
    X(LineSerialUsed, "Numer seryjny %llu jest już zapisany w rejestrze; seria zaczyna od %llu.")                   \
    X(LineSerialUsedAgain, "Następny numer seryjny był już zapisany w rejestrze jeszcze %u razy (inne stanowiska).") \
    X(LineInterruptedMarked, "Rekordy przerwanej serii oznaczone jako przerwane: %d.")                              \
    X(LineStepSearch, "wyszukiwanie")                                                                               \
    X(LineStepFormat, "formatowanie")                                                                               \
    X(LineStepProgram, "programowanie")                                                                             \
    X(LineStepVerify, "sprawdzenie")                                                                                \
    X(LineStepRecord, "rejestr")                                                                                    \
    X(LineSerialsExhausted, "Numery seryjne wyczerpane: %s.")                                                     \
    X(LineRecordWriteFailed, "Nie można zapisać rekordu Brevonu: %s.")                                             \
    X(LineRecordCompleteFailed, "Nie można zakończyć rekordu Brevonu: %s.")                                        \
    X(LineInterruptedCheckFailed, "Nie można sprawdzić rejestru pod kątem przerwanych serii: %s.")                 \
    X(LineNoMessage, "błąd bez komunikatu")                                                                        \
    X(LineNotChecked, "Brevon nie został sprawdzony po zaprogramowaniu")                                          \
    X(LineRecordNotCompleted, "nie można zakończyć rekordu: %s")                                                   \
    X(LineRecordUnconfirmed, "zweryfikowany, ale nie można było zapisać zakończenia rekordu: %s")                 \
    X(LineRecordStaysPending, "Rekord %lld pozostaje oczekujący (%s); wynik Brevonu: %s%s.")                       \
    X(LineNotNewWithdrawFailed, "Nie można wycofać rekordu Brevonu, który nie jest nowy: %s.")                     \
    X(LineTokenNotNew,                                                                                              \
      "Brevon %s jest już zaprogramowany, więc nie jest brany jako nowy i nic nie zostaje dla niego zapisane: "    \
      "wyjmij go.")                                                                                                 \
    X(LineTokenPresentNoOption,                                                                                     \
      "Brevon %s był już włożony przy starcie serii i jest zaprogramowany; nie jest formatowany bez %s: wyjmij go.") \
    X(LineTokenPresent,                                                                                             \
      "Brevon %s był już włożony przy starcie serii i jest zaprogramowany; nie jest formatowany: wyjmij go "       \
      "(włożony ponownie zostanie sformatowany).")                                                                   \
    X(LineRowsUnreadable, "Nie można odczytać, które wiersze danych są już zrobione: %s.")                          \
    X(LineRowsAllDone, "Każdy wiersz pliku %s ma już rekord ok; nie ma nic do zaprogramowania.")                   \
    X(LineRowsResumed,                                                                                              \
      "Wiersze pliku %s z rekordem ok: %u z %u; nie są programowane ponownie, seria zaczyna od wiersza %u "        \
      "(linia %d).")                                                                                                \
    X(LineRowsRestartHint, "%s programuje wszystkie wiersze od nowa.")                                              \
    X(LineRecordsReadFailed, "Nie można odczytać rejestru: %s.")                                                   \
    X(LineJournalUnusable, "Nie można użyć dziennika wyników serii: %s.")                                          \
    X(LineJournalCompleted, "Rekordy poprzedniej serii uzupełnione z jej dziennika wyników: %d.")                 \
    X(LineStoreFileUnusable, "nie można użyć pliku rejestru %s: %s")                                               \
    X(LineStoreServerUnusable, "nie można użyć rejestru %s: %s")                                                   \
    X(LineStoreFileExists, "plik już istnieje (nowy rejestr powstaje tylko w nowym pliku)")                        \
    X(LineStoreServerExists, "baza danych ma już rejestr (nowy rejestr powstaje tylko w pustej bazie)")            \
    X(LineStoreCannotCreate, "nie można go utworzyć: %s")                                                          \
    X(LineStoreEmpty, "plik jest pusty, to nie rejestr")                                                           \
    X(LineStoreNotDatabase, "plik nie jest bazą danych")                                                           \
    X(LineStoreNotRecords, "to baza danych, ale nie rejestr")                                                      \
    X(LineStoreReadOnly, "jest tylko do odczytu")                                                                  \
    X(LineStoreNewerSchema, "zapisała go nowsza wersja programu (schemat %lld)")                                  \
    X(LineStoreSchemaDamaged, "jego tabela schema_version jest uszkodzona")                                        \
    X(LineStoreReadOnlyOld, "jest tylko do odczytu, a jego schemat wymaga uaktualnienia")                         \
    X(LineStoreUriPassword,                                                                                         \
      "adres zawiera hasło; podaj je w pliku haseł (~/.pgpass lub PGPASSFILE) albo w PGPASSWORD, nigdy w adresie") \
    X(LineStoreMarking, "nie można oznaczyć rekordów przerwanych serii")                                            \
    X(LineStoreRunAlive, "seria stanowiska '%s' wciąż pracuje na tym komputerze (proces %lld)")                     \
    X(LineStoreRunElsewhere,                                                                                        \
      "seria stanowiska '%s' (proces %lld w innej przestrzeni nazw PID tego komputera) może wciąż pracować; "       \
      "odzyskaj ją stamtąd")                                                                                        \
    X(LineStoreRunConnected, "seria stanowiska '%s' (seria %lld) jest wciąż połączona z serwerem")                  \
    X(LineStoreNoRandom, "system operacyjny nie dostarczył losowych bajtów")                                        \
    X(LineStoreStartingBatch, "nie można zapisać serii")                                                            \
    X(LineStoreNamedBatchGone, "seria o tej nazwie zniknęła z rejestru")                                            \
    X(LineStoreReadingProtection, "nie można odczytać zabezpieczenia kluczy")                                       \
    X(LineStoreStoringProtection, "nie można zapisać zabezpieczenia kluczy")                                        \
    X(LineStorePasswordEmpty, "hasło rejestru nie może być puste")                                                  \
    X(LineStoreNoKeys, "rejestr nie ma kluczy Brevonów: nigdy nie ustawiono hasła rejestru")                       \
    X(LineStoreKeysNeedPassword, "klucze Brevonów wymagają hasła rejestru")                                         \
    X(LineStoreSerialsLeft, "nie ma już wolnego numeru seryjnego do %llu")                                          \
    X(LineStoreReserving, "nie można zarezerwować numeru seryjnego")                                                \
    X(LineStoreClaiming, "nie można zapisać ID Brevonu w jego rekordzie")                                           \
    X(LineStoreNoLongerPending, "rekord Brevonu nie jest już oczekujący")                                           \
    X(LineStoreDropping, "nie można zwolnić nieużywanego rekordu")                                                  \
    X(LineStoreCompleting, "nie można zapisać wyniku w rekordzie")                                                  \
    X(LineStoreFlushing, "nie można utrwalić ostatnich zakończeń rekordów")                                         \
    X(LineStoreReadingRecords, "nie można odczytać rekordów")                                                       \
    X(LineStoreReadingRows, "nie można odczytać wierszy danych")                                                    \
    X(LineStoreNoBatch, "nie ma serii %lld")                                                                        \
    X(LineStoreReadingBatches, "nie można odczytać serii")                                                          \
    X(LineStoreReadingKeys, "nie można odczytać kluczy")                                                            \
    X(LineStoreRecordingExport, "nie można zapisać eksportu kluczy")                                                \
    X(LineStoreReadingExports, "nie można odczytać eksportów kluczy")                                               \
    X(LineStoreFileMissing,                                                                                         \
      "Nie ma bazy rejestru '%s'. Nową tworzy 'brevonctl line init %s' lub 'line run --create-records'.")           \
    X(LineStoreFileNoRoles,                                                                                         \
      "Plik rejestru '%s' nie ma ról: rolę stanowiska podaje się tylko dla rejestru PostgreSQL.")                   \
    X(LineStoreCompanionAlone,                                                                                      \
      "'%s' leży tu bez swojego rejestru (przeniesionego lub usuniętego); połóż go z powrotem obok jego "           \
      "rejestru albo przenieś w inne miejsce")                                                                      \
    X(LineStoreForeignWal,                                                                                          \
      "'%s' obok niego to dziennik zapisu z wyprzedzeniem, którego ten rejestr nie prowadzi: należy do "            \
      "innego rejestru. Połóż go z powrotem obok jego rejestru albo przenieś w inne miejsce; nic nie "              \
      "zostało odczytane.")                                                                                         \
    X(LineStoreRecordsInWal,                                                                                        \
      "rekordy są jeszcze w jego dzienniku zapisu z wyprzedzeniem '%s' (rejestr wcześniejszej wersji), "            \
      "którego nie można odczytać bez zapisu obok; następne line run lub line recover na nim przeniesie je "        \
      "do samego rejestru.")                                                                                        \
    X(LineStoreJournalNoDatabase,                                                                                   \
      "'%s' obok niego to niedokończona transakcja innego rejestru (ten plik nie zawiera bazy danych). "            \
      "Połóż go z powrotem obok jego rejestru albo przenieś w inne miejsce.")                                       \
    X(LineStoreJournalUnreadable, "nie można odczytać jego dziennika '%s' (%s)")                                    \
    X(LineStoreWriterStopped,                                                                                       \
      "zapis został przerwany w połowie ('%s' przechowuje to, co zdążył zmienić); następne line run lub "           \
      "line recover na nim przywróci ostatni zatwierdzony stan. To polecenie nie zmienia żadnego pliku.")           \
    X(LineStoreForeignJournal,                                                                                      \
      "'%s' obok niego to niedokończona transakcja innej bazy rejestru (zapis został przerwany, a rejestr "         \
      "od tego czasu przeniesiono lub zastąpiono). Połóż ten dziennik z powrotem obok jego rejestru albo "          \
      "przenieś go w inne miejsce, jeśli tamtego rejestru już nie ma; nic nie zostało odczytane.")                  \
    X(LineStoreWalElsewhere,                                                                                        \
      "jest wciąż otwarty w trybie zapisu z wyprzedzeniem w innym miejscu (stanowisko wcześniejszej "               \
      "wersji); najpierw zatrzymaj to stanowisko")                                                                  \
    X(LineStoreVersionUnreadable, "nie można odczytać wersji jego schematu")                                        \
    X(LineStoreVersionUnwritable, "nie można zapisać wersji schematu")                                              \
    X(LineStoreKeysMismatch, "jego rekordy nie zgadzają się już z seriami i kluczami")                              \
    X(LineStoreMoved,                                                                                               \
      "baza rejestru '%s' została usunięta, przeniesiona lub zastąpiona w trakcie pracy; jej rekordów nie "         \
      "ma już tam, gdzie szuka ich następna seria")                                                                 \
    X(LineStoreJournalSync, "nie można utrwalić dziennika rejestru '%s'")                                           \
    X(LineStoreServerMissing,                                                                                       \
      "Baza danych '%s' nie ma rejestru. Tworzy go rola migracji: 'brevonctl line init %s%s' (albo 'line "          \
      "run --create-records', gdy jedna rola robi wszystko).")                                                      \
    X(LineStoreServerNoRecords, "nie ma w niej rejestru")                                                           \
    X(LineStoreRoleUnquotable, "nazwy roli '%s' nie można ująć w cudzysłów")                                        \
    X(LineStoreUpgrading, "nie można uaktualnić jego schematu")                                                     \
    X(LineStoreSchemaChanged, "jego schemat zmienił się w trakcie uaktualniania")                                   \
    X(LineStoreNeedsMigrationRole,                                                                                  \
      "uaktualnienie schematu wymaga roli migracji (brevonctl line upgrade z jej adresem URI)")                     \
    X(LineStoreSchemaRange,                                                                                         \
      "jego tabela schema_version jest uszkodzona (oczekiwano jednej liczby całkowitej od 1 do %d)")                \
    X(LineStoreCannotConnect, "nie można się połączyć: %s")                                                         \
    X(LineStoreServerSilent, "serwer nie odpowiedział w ciągu %lld s; połączenie zostało zerwane")                  \
    X(LineStoreConnectionBroke, "połączenie zostało przerwane: %s")                                                 \
    X(LineStoreRetried, "%s (ponawiano przez %lld s)")                                                              \
    X(LineStoreServerNoReason, "serwer nie podał przyczyny")                                                        \
    X(LineStoreUriAt, "część użytkownika w adresie URI zawiera niezakodowany znak '@'")                             \
    X(LineStoreNotUri, "to nie jest adres URI połączenia")                                                          \
    X(LineStoreRunHeld, "inna sesja trzyma rekordy tej serii (seria %lld)")                                         \
    X(LineStoreBatchLockTaken, "blokada nowej serii jest zajęta")                                                   \
    X(LineStoreStationTaken,                                                                                        \
      "stanowisko '%s' już pracuje w serii '%s' (seria %lld trwa); dwie serie pod jedną nazwą stanowiska "          \
      "byłyby liczone jako jedna: nadaj tej inną --station")                                                        \
    X(LineStoreKeyDerivation, "nie można wyprowadzić klucza z hasła rejestru")                                      \
    X(LineStoreKeySealing, "nie można zaszyfrować klucza Brevonu")                                                  \
    X(LineStoreProtectionDamaged, "zabezpieczenie kluczy w rejestrze jest uszkodzone")                              \
    X(LineStorePasswordWrong, "błędne hasło rejestru")                                                              \
    X(LineStoreKeyDoesNotOpen, "zapisany klucz rekordu %lld nie daje się otworzyć (uszkodzony lub przeniesiony)")   \
    X(FileMissing, "plik nie istnieje")                                                                            \
    X(FileDenied, "brak uprawnień")                                                                                \
    X(FileIsDirectory, "to katalog, nie plik")                                                                     \
    X(FileNotRegular, "to nie jest zwykły plik")                                                                   \
    X(FileTooLarge, "plik jest za duży")                                                                           \
    X(FileLocked, "plik jest zablokowany przez inny proces")                                                       \
    X(FileDiskFull, "brak miejsca na dysku")                                                                       \
    X(FileSystemFault, "błąd systemu")                                                                             \
    X(LineBatchBegunBy, "seria '%s' została rozpoczęta przez stanowisko '%s'")                                    \
    X(LineBatchOtherProject, " dla innego projektu (%s…, ten: %s…)")                                              \
    X(LineBatchOtherOptions, "%s z opcjami '%s' (te: '%s')")                                                       \
    X(LineBatchJoinRule, "; stanowisko dołącza do serii tylko z tym samym projektem i opcjami")                   \
    X(LineNameEmpty, "nazwa %s jest pusta")                                                                        \
    X(LineNameLong, "nazwa %s jest dłuższa niż 64 bajty")                                                          \
    X(LineNameNotUtf8, "nazwa %s nie jest tekstem UTF-8")                                                          \
    X(LineNameHidden, "nazwa %s zawiera znak sterujący, kierunku tekstu lub niewidoczny (%s)")                    \
    X(LineNameBlank, "nazwa %s zaczyna się lub kończy odstępem")                                                   \
    X(LineNameStation, "stanowiska")                                                                               \
    X(LineNameBatch, "serii")                                                                                      \
    X(LineBatchNameNumber, "nazwa serii nie może być liczbą (liczby oznaczają pojedyncze serie w line report --batch)") \
    X(LineJournalKept, "Ostatnie wyniki nie są jeszcze trwale zapisane w rejestrze (%s); dziennik wyników serii zostaje dla następnej serii.") \
    X(LineEventsEnded, "Strumień zdarzeń przerwany (%s); seria trwa dalej.")                                       \
    X(LineJournalNoDirectory, "brak katalogu stanu (nie ustawiono ani XDG_STATE_HOME, ani HOME)")                    \
    X(LineJournalCannotMake, "nie można utworzyć katalogu %s")                                                       \
    X(LineJournalCannotWriteIn, "nie można pisać w katalogu %s")                                                     \
    X(LineJournalNoRoom, "brak miejsca w katalogu %s")                                                               \
    X(LineJournalCannotCreate, "nie można utworzyć pliku %s")                                                        \
    X(LineJournalCannotLock, "nie można zablokować pliku %s")                                                        \
    X(LineJournalCannotAllocate, "nie można zająć miejsca na plik %s")                                               \
    X(LineJournalCannotSync, "nie można trwale zapisać pliku %s")                                                    \
    X(LineJournalCannotName, "nie można nadać nazwy plikowi %s")                                                     \
    X(LineJournalCannotWrite, "nie można zapisać pliku %s")                                                          \
    X(LineProjectHashFailed, "nie można obliczyć skrótu SHA-256 projektu")                                           \
    X(LineOptionSerial, "numer seryjny")                                                                             \
    X(LineOptionRandomKeys, "losowe hasła")                                                                          \
    X(LineOptionYes, "tak")                                                                                          \
    X(LineOptionNo, "nie")                                                                                           \
    /* brevonctl's JSON import of a project */                                                                   \
    X(JsonInvalid, "invalid JSON: %s")                                                                              \
    X(JsonFieldInvalid, "%s: %s")                                                                                   \
    /* brevonctl's own failures: the code is the kind, the English text is made where it is found */            \
    X(CliInputUnreadable, "Cannot read the %s: %s.")                                                                \
    X(CliPasswordNul, "The password contains a NUL byte; a password cannot hold one.")                             \
    X(CliPasswordEmpty, "The file password is empty; an empty password is used only with --empty-password.")      \
    X(CliLibraryUnusable, "The token library cannot be used.")                                                      \
    X(CliRandomUnavailable, "Cannot seed the random generator from the operating system.")                          \
    X(CliNoRecipient, "The project in '%s' has no recipient ID.")                                                   \
    X(CliRecordsFailed, "The records store cannot be used.")                                                        \
    X(CliBenchFailed, "The token bench cannot be used.")                                                            \
    /* a batch delivered to its customer: the sealed keys, the signed manifest */                             \
    X(DeliveryCertificateRefused, "The certificate '%s' cannot be used: %s.")                                      \
    X(DeliverySignerRefused, "The signing key '%s' cannot be used: %s.")                                           \
    X(DeliveryFailed, "The delivery cannot be made: %s.")                                                          \
    /* the token library, the sessions, formatting, programming, verification */                                \
    X(SessionNoPassword, "Brak właściwego hasła w tablicy!")                                                     \
    X(TokenAccess, "Wystąpił problem z dostępem do Brevonu!")                                                   \
    X(Unrecognised, BREVON_TEXT_UNRECOGNISED)                                                                    \
    X(TokenHardware, "Wytąpił poważny problem ze sprzetem!")                                                   \
    X(TokenBusy, "Brevon jest używany przez inny program!")                                                     \
    X(ProposalOutsideTable, "Brevon zaproponował hasło z poza tablicy!")                                       \
    X(TokenDamaged, "Brevon jest uszkodzony!")                                                                   \
    X(PasswordWithoutRight, "Podane hasło nie może być użyte do tej operacji!")                               \
    X(OperationNotAllowed, "Operacja nie dozwolona!")                                                            \
    X(OperationsExhausted, "Przekroczono dopuszczalną ilość operacji!")                                        \
    X(TokenProgrammed, "Brevon jest już zaprogramowany!")                                                        \
    X(ProgrammingNotCompleted, "Programowanie Brevonu nie zostanie zakończone!")                                \
    X(ProgrammedFormatFirst,                                                                                     \
      "Jeśli poprzednie programowanie zostało przerwane, sformatuj Brevon przed ponownym programowaniem.")       \
    X(StatusTooManyTokens, "Za dużo Brevonów")                                                                   \
    X(StatusNoUsbPorts, "Nie znaleziono portów USB")                                                             \
    X(StatusNotConnected, "Brevon nie podłączony")                                                              \
    X(StatusDamaged, "Brevon uszkodzony")                                                                        \
    X(StatusUnsupported, "Operacja nie obsługiwana")                                                            \
    X(StatusOutOfRange, "Element poza zakresem")                                                                 \
    X(StatusCannotLock, "Nie można ustanowić blokady zapisu")                                                   \
    X(StatusExhausted, "Przekroczono dopuszczalną liczbę operacji")                                             \
    X(StatusUnknown, "Nie znany kod błędu")                                                                      \
    X(LibraryOpenFailed, "Błąd otwarcia biblioteki \"%s\"!")                                                    \
    X(LibraryWrongVersion, "Niepoprawna wersja biblioteki \"%s\"!")                                             \
    X(SettingMalformed, "Zmienna środowiskowa %s ma błędną wartość: oczekiwano %u bajtów szesnastkowo (HH.HH...).") \
    X(FormatQuestion,                                                                                            \
      "Sformatowanie Brevonu spowoduje utratę wszystkich zapisanych w nim danych.\n"                           \
      "Czy jesteś pewien że chcesz sformatować Brevon?\n\n"                                                      \
      "UWAGA! Operacja formatowania Brevonu może trwać kilkanaście sekund i przez ten czas program nie bedzie "  \
      "odpowiadał.")                                                                                             \
    X(FormatSecondToken, BREVON_TEXT_SECOND_TOKEN "\n" BREVON_TEXT_FORMATTING_NOT_RUN)                           \
    X(FormatNotFound, BREVON_TEXT_NOT_FOUND "\n" BREVON_TEXT_FORMATTING_NOT_RUN)                                 \
    X(FormatSessionFailed, BREVON_TEXT_UNRECOGNISED "\n" BREVON_TEXT_FORMATTING_NOT_RUN)                         \
    X(FormatWrongPassword, "Podano niepoprawne hasło formatowania Brevonu!\nBrevon nie został sformatowany!")   \
    X(FormatSucceeded, "Formatowanie Brevonu zakończone bez błędu")                                             \
    X(FormatInProgress, "Trwa formatowanie Brevonu. Proszę czekać...")                                              \
    X(FormatNotBack, "Brevon nie został odnaleziony po formatowaniu!\n" BREVON_TEXT_FORMAT_NOT_CONFIRMED)        \
    X(FormatNotWiped, "Brevon po formatowaniu nadal zawiera dane lub prawa sprzed formatowania!\n"                \
      BREVON_TEXT_FORMAT_NOT_CONFIRMED)                                                                          \
    X(FormatNotFresh, "Brevon po formatowaniu nie otwiera sesji z hasłem sformatowanego Brevonu!\n"             \
                      BREVON_TEXT_FORMAT_NOT_CONFIRMED)                                                          \
    X(ProgramSecondToken, BREVON_TEXT_SECOND_TOKEN "\n" BREVON_TEXT_PROGRAMMING_NOT_RUN)                         \
    X(ProgramNotFound, BREVON_TEXT_NOT_FOUND "\n" BREVON_TEXT_PROGRAMMING_NOT_RUN)                               \
    X(ProgramStepSearch, "Wyszukiwanie Brevonu:")                                                              \
    X(ProgramStepPrepare, "Przygotowanie do programowania:")                                                   \
    X(ProgramStepMemory, "Programowanie pamięci Brevonu:")                                                     \
    X(ProgramStepCounterPrepare, "Przygotowanie do programowania liczników Brevonu:")                         \
    X(ProgramStepCounters, "Programowanie liczników Brevonu:")                                                 \
    X(ProgramStepCounterConfig, "Konfigurowanie Liczników Brevonu:")                                           \
    X(ProgramStepPasswords, "Programowanie haseł Brevonu:")                                                    \
    X(ProgramStepPasswordConfig, "Konfigurowania haseł Brevonu:")                                              \
    X(ProgramStepDone, "OK!")                                                                                    \
    X(ProgramFinished, "Programowanie Tokenu zakończone poprawnie!")                                            \
    X(ProgramNotVerified, "Nie można sprawdzić zaprogramowanego Brevonu: ")                                     \
    X(VerifyDifferent, "Brevon różni się od projektu: ")                                                        \
    X(VerifyEqual, "Brevon zgodny z projektem.")                                                                 \
    X(VerifyNoProject, "Brak projektu.")                                                                         \
    X(VerifyKeyNotOpening, "Klucz hasła %u z projektu nie otwiera sesji z Brevonem!")                         \
    X(VerifyKeysNotOpening, "Klucze haseł %u i %u z projektu nie otwierają sesji z Brevonem!")               \
    X(RowWordSector, "sektor")                                                                                   \
    X(RowWordCounter, "licznik")                                                                                 \
    X(RowWordPassword, "hasło")                                                                                  \
    X(VerifyCounterWithoutReadRight, "licznik bez prawa odczytu")                                                \
    X(VerifyNoCounterReadPassword, "brak hasła z prawem odczytu liczników")                                      \
    X(VerifyReadWouldCount, "odczyt zmniejszyłby licznik %u")                                                    \
    X(VerifyNoMemoryReadPassword, "brak hasła z prawem odczytu pamięci")                                         \
    X(VerifyCounterDiffers, "0x%04X zamiast 0x%04X")                                                             \
    X(VerifyByteDiffers, "bajt %d: 0x%02X zamiast 0x%02X")                                                       \
    X(VerifyBytesDiffering, " (różnych bajtów: %d)")                                                             \
    X(VerifyReadRefused, "odczyt odrzucony")                                                                     \
    X(VerifyEncryptRefused, "szyfrowanie odrzucone")                                                             \
    X(VerifyDecryptRefused, "rozszyfrowanie odrzucone")                                                          \
    X(VerifyOtherKey, "inny klucz")                                                                              \
    X(VerifyMoreDifferences, "; i %u innych różnic")                                                             \
    X(VerifyUnprovable, "\nNie można sprawdzić:")                                                                \
    X(VerifyNothingChecked,                                                                                      \
      "Brevon nie został sprawdzony: żadnego sektora, licznika ani klucza hasła nie udało się porównać z projektem!")\
    X(VerifyWhatLock, "blokada zapisu")                                                                          \
    X(VerifyWhatContents, "zawartość: %s")                                                                       \
    X(VerifyWhatValue, "wartość: %s")                                                                            \
    X(VerifyWhatCounterConfig, "konfiguracja poza prawem odczytu")                                               \
    X(VerifyWhatCounterConfigAll, "konfiguracja")                                                                \
    X(VerifyWhatWriteRights, "prawa zapisu i konfiguracji, bit TOKEN, szyfrowany odczyt liczników")              \
    X(VerifyWhatKey, "klucz")                                                                                    \
    X(VerifyNoCipherPassword, "brak hasła z prawem szyfrowania i rozszyfrowania")                                \
    X(VerifyCipherWouldCount, "szyfrowanie zmniejszyłoby licznik %u")                                            \
    X(VerifyRightMemRead, "prawo odczytu pamięci")                                                               \
    X(VerifyRightCntRead, "prawo odczytu liczników")                                                             \
    X(VerifyRightEncrypt, "prawo szyfrowania")                                                                   \
    X(VerifyRightDecrypt, "prawo rozszyfrowania")                                                                \
    X(VerifyRightEncryptPass, "szyfrowanie tym hasłem")                                                          \
    X(VerifyRightDecryptPass, "rozszyfrowanie tym hasłem")                                                       \
    X(VerifyRightCounterRead, "odczyt")                                                                          \
    X(VerifyGrantedNotInProject, "%s: Brevon pozwala, projekt nie")                                              \
    X(VerifyDeniedInProject, "%s: Brevon nie pozwala, projekt tak")                                              \
    X(VerifyUnusedSlotOpens, "hasło nieużywane w projekcie otwiera sesję")                                       \
    X(VerifySlotRefused, "Brevon nie otwiera sesji tym hasłem")                                                  \
    X(VerifySlotKeys, "sesja z tym hasłem nie działa: klucz hasła %u lub %u inny niż w projekcie") \
    X(VerifyPropertyDiffers, "%s: %u zamiast %u")                                                              \
    X(VerifyPropertiesNotGiven, "właściwości Brevonu: wyszukiwanie podało %u z 8")                              \
    X(PropertyWordNvMemory, "pamięć nieulotna")                                                                 \
    X(PropertyWordRam, "pamięć ulotna")                                                                         \
    X(PropertyWordProtect, "pamięć chroniona")                                                                  \
    X(PropertyWordPasswords, "tablica haseł")                                                                   \
    X(PropertyWordPasswordBits, "bity konfiguracji hasła")                                                      \
    X(PropertyWordCounters, "tablica liczników")                                                                \
    X(PropertyWordCounterBits, "bity konfiguracji licznika")                                                    \
    X(VerifyCounterCountsReads, "liczy odczyty pamięci (0x%04X, potem 0x%04X)")                                 \
    X(VerifyCounterCountsCipher, "liczy użycia szyfrowania (0x%04X, potem 0x%04X)")                             \
    X(VerifyCounterMoved, "zmienił się podczas sprawdzania (0x%04X, potem 0x%04X)")                             \
    X(VerifyRefusalProvesNothing, "odmowa 0x%02X nie dowodzi braku prawa")                                      \
    X(VerifyNoReadableCounter, "brak licznika z prawem odczytu")                                                \
    X(FormatConfirmFailed, "Nie udało się sprawdzić Brevonu po formatowaniu: %s\n" BREVON_TEXT_FORMAT_NOT_CONFIRMED) \
    X(FormatNotReadBack, "\nNie odczytano (Brevon odmówił): %s")                                               \
    X(FormatNotSeen, "\nNie widać bez zapisu: %s")                                                             \
    X(FormatWordMemory, "pamięć")                                                                                \
    X(FormatWordKey, "klucz hasła 0")                                                                            \
    X(FormatWordLocks, "blokady zapisu sektorów")                                                                \
    X(FormatWordOtherSlots, "hasła 1-%u (klucze i prawa)")                                                      \
    X(FormatWordOneOtherSlot, "hasło 1 (klucz i prawa)")                                                         \
    /* the token bench (libbrevon.so, brevonctl sim and the tests); English, as brevonctl's own texts */          \
    X(SimPropertyTooLarge, "%s above %u")                                                                        \
    X(SimTokenLine, "line %d: %s")                                                                               \
    X(SimLineNoEquals, "no '='")                                                                                 \
    X(SimBadFault, "bad fault '%s'")                                                                             \
    X(SimSettingTwice, "'%s' given twice")                                                                       \
    X(SimBadSetting, "missing or bad %s")                                                                        \
    X(SimBadPlugged, "plugged must be yes or no")                                                                \
    X(SimBadState, "state must be fresh or programmed")                                                          \
    X(SimUnknownSetting, "unknown setting '%s'")                                                                 \
    X(SimBadIndex, "bad index in '%s'")                                                                          \
    X(SimEntryOutside, "'%s' outside the %s")                                                                    \
    X(SimBadEntry, "bad '%s'")                                                                                   \
    X(SimTokenDamaged, "token file damaged")                                                                     \
    X(SimNoToken, "no token %s")                                                                                 \
    X(SimBenchDirectory, "cannot create the bench directory %s")                                                 \
    X(SimCannotWrite, "cannot write %s")                                                                         \
    X(SimCannotRemoveToken, "cannot remove token %s")                                                            \
    X(SimCannotRemove, "cannot remove %s")                                                                       \
    X(SimLatencyTooLarge, "latency above %u ms")                                                                 \
    X(SimBenchLock, "cannot lock the bench: %s")                                                                 \
    X(SimBenchBusy, "the bench %s is busy: another process has held it for %d s")                                \
    X(SimTokenBusy, "token %s is in use by another process")                                                     \
    X(SimTokenLock, "cannot lock token %s")

// The values follow the list: SecondToken is 1, TokenNotFound 2, FileOpenError 3 and so on. An
// entry added at the end of a group therefore shifts the number of every entry in the groups after
// it, so a number means something only within one build; anything kept longer has to go by the
// name. The 16-bit type leaves room for 65535 entries beside None. Because the type is fixed, a
// cast can also hold a number that no entry has, and MessageText allows for that.
enum class MessageId : uint16_t {
    // Written by hand and not in the list, because it has no text. Being zero, it is what a
    // value-initialised MessageId{} holds, so an id that was never set reads as no message. The
    // first listed entry counts on from it and gets 1. An entry called None in the list would
    // clash with this enumerator and fail to compile.
    None = 0,
// Keeps the code and drops the text: X(WrongPassword, "Błędne hasło.") becomes WrongPassword and a
// comma. The comma belongs to this macro, since the list has none between its entries, and the one
// left after the last entry is allowed in an enum. A comma inside a text does no harm, because a
// string literal is a single macro argument; one outside the quotes would make a third argument
// and stop the build.
#define BREVON_MESSAGE_ID(code, text) code,
    // The list is one logical line joined by backslashes, so the group headings in it have to be
    // block comments: a // comment would run on and swallow every entry after it. Each line of the
    // list except the last needs its backslash. A line without one ends the macro there, and the
    // entries below it would be read as ordinary code.
    BREVON_MESSAGES(BREVON_MESSAGE_ID)
#undef BREVON_MESSAGE_ID
};

// The entry's text; empty for None.
constexpr std::string_view MessageText(MessageId id) {
    // One case for each id and no default, so a compiler that warns about unhandled enumerators
    // can point at an id without a case. As the cases come from the same list as the enumerators,
    // that can only happen to one added to MessageId by hand, as None was. The function is
    // constexpr and reads nothing but literals, so a text can also be looked up at compile time,
    // for example in a static_assert on its length.
    switch (id) {
    // The view returned here has size 0 and a null data(), unlike the view of a listed entry,
    // whose data() points at a NUL-terminated literal. Code that passes data() on as a C string
    // has to rule out None first. Copying the view into a std::string, as FormatMessage does,
    // works for both.
    case MessageId::None: return {};
// The literal becomes a view whose length is counted up to the NUL, in bytes and not in letters.
// "Błędne hasło." has 13 characters but 16 bytes, because ł, ę and the second ł take two bytes
// each in UTF-8; code that cuts or pads a text by size() has to allow for that. The view points
// into the literal, which lives as long as the program, so a caller may keep it without copying.
#define BREVON_MESSAGE_TEXT(code, text) \
    case MessageId::code: return text;
        // An entry that names a BREVON_TEXT_ macro returns the sentence itself, because macro
        // arguments are expanded before they are put into the helper. That holds only while the
        // helper uses text plainly: #text would give the macro's name. FormatNotFound thus becomes
        // one literal, two sentences with a line break between them. A code listed twice does not
        // get this far, as it is already a repeated enumerator. BREVON_MESSAGES stays defined
        // after this header, so an includer can expand it again with a helper of its own.
        BREVON_MESSAGES(BREVON_MESSAGE_TEXT)
#undef BREVON_MESSAGE_TEXT
    }
    // Reached only by a number that is neither None nor in the list, such as
    // static_cast<MessageId>(65535). It is treated like None: an empty text and no exception.
    // Without this line such a value would run off the end of the function, which is undefined
    // behaviour in a function that returns a value.
    return {};
}

// The kind of failure an entry tells, as a result code's primary code tells
// the kind of its extended ones: a caller that acts on the kind (a usage
// error, a file, the token, the records store) asks FamilyOf rather than
// listing the entries. An entry outside these is Other.
enum class MessageFamily : uint8_t {
    Other,
    OptionRefused,  // a wrong option or option value of the line's set-up (brevonctl: a usage error)
    File,           // a file that cannot be opened, read, written or is not what it should be
    Token,          // the token search and the library's statuses
    Store,          // the records store and its batches
};

// F(family, code): add an entry to its family where it is added to the catalogue.
#define BREVON_MESSAGE_FAMILIES(F)                                                                               \
    F(OptionRefused, LineSerialSyntax) F(OptionRefused, LineSerialWidth) F(OptionRefused, LineSerialStart)      \
    F(OptionRefused, LineSerialSector) F(OptionRefused, LineSerialOffset) F(OptionRefused, LineSerialPastSector) \
    F(OptionRefused, LineSerialSectorOutside) F(OptionRefused, LineSerialsDoNotFit)                             \
    F(OptionRefused, LineFormatPasswordSyntax) F(OptionRefused, LineKeyNotNumber) F(OptionRefused, LineKeyTwice) \
    F(OptionRefused, LineKeyOutside) F(OptionRefused, LineCountZero) F(OptionRefused, LineDataError)            \
    F(OptionRefused, LineNoRecords) F(OptionRefused, TableTooLarge) F(OptionRefused, LineStationInvalid)        \
    F(OptionRefused, LineBatchNameInvalid)                                                                       \
    F(File, FileOpenError) F(File, FileFormatError) F(File, WrongPassword) F(File, FileReadError)                \
    F(File, FileWriteError) F(File, FileCloseError) F(File, LineDataUnreadable) F(File, CliInputUnreadable)     \
    F(File, FileMissing) F(File, FileDenied) F(File, FileIsDirectory) F(File, FileNotRegular)                   \
    F(File, FileTooLarge) F(File, FileLocked) F(File, FileDiskFull) F(File, FileSystemFault)                    \
    F(Token, SecondToken) F(Token, TokenNotFound) F(Token, TokenAccessError) F(Token, StatusTooManyTokens)      \
    F(Token, StatusNoUsbPorts) F(Token, StatusNotConnected) F(Token, StatusDamaged) F(Token, StatusUnsupported) \
    F(Token, StatusOutOfRange) F(Token, StatusCannotLock) F(Token, StatusExhausted) F(Token, StatusUnknown)     \
    F(Store, LineRecordsUnusable) F(Store, LineRecordsMissing) F(Store, LineRecordsPasswordWrong)               \
    F(Store, LineRecordsKeysFailed) F(Store, LineBatchFailed) F(Store, LineBatchJoinRefused)                    \
    F(Store, LineRecordsReadFailed) F(Store, LineRecordWriteFailed) F(Store, LineRecordCompleteFailed)          \
    F(Store, CliRecordsFailed)

constexpr MessageFamily FamilyOf(MessageId id) {
    switch (id) {
#define BREVON_MESSAGE_FAMILY(family, code) \
    case MessageId::code: return MessageFamily::family;
        BREVON_MESSAGE_FAMILIES(BREVON_MESSAGE_FAMILY)
#undef BREVON_MESSAGE_FAMILY
    default: return MessageFamily::Other;
    }
}

namespace format_check {

// What an argument is, as far as printf's conversions care: its rank among
// the integer types (0: below int, promoted to int on the way), signedness.
struct ArgType {
    enum Kind { Other, CString, Integer, Floating, Pointer } kind = Other;
    bool isSigned = false;
    int rank = 0;  // Integer: 0 promoted, 1 int, 2 long, 3 long long
};

template <class T>
consteval ArgType ArgTypeOf() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        return {ArgType::CString, false, 0};
    } else if constexpr (std::is_same_v<U, bool>) {
        return {};  // a bool in a number's place is a slip, not a number
    } else if constexpr (std::is_integral_v<U>) {
        using S = std::make_signed_t<U>;
        const int rank = std::is_same_v<S, long long> ? 3 : std::is_same_v<S, long> ? 2 : std::is_same_v<S, int> ? 1 : 0;
        return {ArgType::Integer, std::is_signed_v<U>, rank};
    } else if constexpr (std::is_floating_point_v<U> && !std::is_same_v<U, long double>) {
        return {ArgType::Floating, true, 0};
    } else if constexpr (std::is_pointer_v<U>) {
        return {ArgType::Pointer, false, 0};
    } else {
        return {};
    }
}

// Reached only while a FormatId is checked at compile time, and never a
// constant expression: a call that gets here fails to compile, naming it.
inline void FormatMessageArgumentsDoNotMatchTheCatalogueText() {}

// Whether `arg` is what conversion `c` with length `length` ("", "l", "ll",
// "h", "hh") reads.
constexpr bool Accepts(char c, std::string_view length, const ArgType& arg) {
    const bool plain = length.empty() || length == "h" || length == "hh";
    switch (c) {
    case 's': return length.empty() && arg.kind == ArgType::CString;
    case 'c': return length.empty() && arg.kind == ArgType::Integer && arg.rank <= 1;
    case 'd':
    case 'i':
        if (arg.kind != ArgType::Integer) return false;
        if (plain) return arg.rank == 0 || (arg.rank == 1 && arg.isSigned);
        return arg.isSigned && arg.rank == (length == "l" ? 2 : length == "ll" ? 3 : -1);
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        if (arg.kind != ArgType::Integer) return false;
        if (plain) return arg.rank == 0 || (arg.rank == 1 && !arg.isSigned);
        return !arg.isSigned && arg.rank == (length == "l" ? 2 : length == "ll" ? 3 : -1);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': return length.empty() && arg.kind == ArgType::Floating;
    case 'p': return length.empty() && arg.kind == ArgType::Pointer;
    default: return false;
    }
}

// The text's conversions against the argument types, in order: every
// conversion has its argument of the kind it reads, and no argument is left.
template <size_t N>
consteval bool Matches(std::string_view text, const ArgType (&args)[N], size_t count) {
    size_t next = 0;
    const auto take = [&](char c, std::string_view length) {
        if (next >= count || !Accepts(c, length, args[next])) return false;
        ++next;
        return true;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (++i == text.size()) return false;
        if (text[i] == '%') continue;
        while (i < text.size() && (text[i] == '-' || text[i] == '+' || text[i] == ' ' || text[i] == '#' || text[i] == '0'))
            ++i;
        if (i < text.size() && text[i] == '*') {
            if (!take('d', "")) return false;
            ++i;
        }
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i < text.size() && text[i] == '.') {
            ++i;
            if (i < text.size() && text[i] == '*') {
                if (!take('d', "")) return false;
                ++i;
            }
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        }
        const size_t lengthAt = i;
        while (i < text.size() && (text[i] == 'l' || text[i] == 'h')) ++i;
        if (i == text.size() || !take(text[i], text.substr(lengthAt, i - lengthAt))) return false;
    }
    return next == count;
}

}  // namespace format_check

// A catalogue entry checked, when the program is compiled, against the
// arguments it is to be filled with: every %s gets a C string, every %u an
// unsigned number, %lld a long long and so on, as many as the text has. It is
// made from a constant MessageId (FormatMessage(MessageId::X, ...) makes one
// on the way); a caller choosing among entries at run time holds FormatIds.
template <class... Args>
class FormatId {
public:
    consteval FormatId(MessageId id) : id_(id) {  // NOLINT: converts, as std::format_string does
        constexpr format_check::ArgType args[sizeof...(Args) + 1] = {format_check::ArgTypeOf<Args>()..., {}};
        if (id == MessageId::None || !format_check::Matches(MessageText(id), args, sizeof...(Args)))
            format_check::FormatMessageArgumentsDoNotMatchTheCatalogueText();
    }
    constexpr MessageId id() const { return id_; }

private:
    MessageId id_;
};

// The entry's text with its %s / %u / %lu / %X-style arguments filled in; the
// arguments are checked against the text when the call is compiled.
template <class... Args>
std::string FormatMessage(FormatId<std::type_identity_t<Args>...> id, Args... args) {
    std::string format(MessageText(id.id()));
    if constexpr (sizeof...(Args) == 0) {
        return format;
    } else {
        const int size = std::snprintf(nullptr, 0, format.c_str(), args...);
        if (size <= 0) return format;
        std::string out(static_cast<size_t>(size) + 1, '\0');
        std::snprintf(out.data(), out.size(), format.c_str(), args...);
        out.resize(static_cast<size_t>(size));
        return out;
    }
}

}  // namespace brevon
