/* Tessel: client-side cryptography with a user's USB key.
 *
 * An application creates a CTessel, opens the token with OpenUsbkey, calls
 * the operations it needs and closes the token with CloseUsbkey (or lets the
 * destructor do it). Every method returns 0 on success or an error code
 * (see tessel_errors.h); Err2Str gives its text. Out-lengths carry the
 * buffer size in and the length written out; a null buffer asks for the
 * length. */
#ifndef TESSEL_TESSEL_H
#define TESSEL_TESSEL_H

/* Windows: applications import the class from Tessel.dll; TESSEL_STATIC
 * marks code that links the library's objects directly. */
#if defined(_WIN32)
#  if defined(TESSEL_BUILDING)
#    define TESSEL_API __declspec(dllexport)
#  elif defined(TESSEL_STATIC)
#    define TESSEL_API
#  else
#    define TESSEL_API __declspec(dllimport)
#  endif
#else
#  define TESSEL_API __attribute__((visibility("default")))
#endif

class TESSEL_API CTessel {
 public:
  CTessel() noexcept;
  ~CTessel();
  /* A copy would close the same token twice. */
  CTessel(const CTessel &) = delete;
  CTessel &operator=(const CTessel &) = delete;

  /* Opens the token's container through the SKF provider and, when pwd is
   * not null, logs in with it. A failed login leaves the token open. */
  int OpenUsbkey(char *pwd, char *pszContainer, char *pszProvider) noexcept;
  /* Closes the token; 0 when none is open. */
  int CloseUsbkey() noexcept;
  int DigestData(unsigned char *pbData, unsigned int cbData, unsigned char *pbHash, unsigned int &cbHash,
                 unsigned int dwHashAlgId) noexcept;
  /* Signs with the token's signing key (key kind 2). */
  int Sign(unsigned char *pbData, unsigned int cbData, unsigned char *pbSignature, unsigned int &cbSignature,
           unsigned int dwSignAlgId) noexcept;
  int Verify(unsigned char *pbData, unsigned int cbData, unsigned char *pbSignature, unsigned int cbSignature,
             unsigned char *pbPubKeyInfo, unsigned int cbPubKeyInfo, unsigned int dwKeySpec,
             unsigned int dwSignAlgId) noexcept;
  int SignData(unsigned char *pbData, unsigned int cbData, unsigned char *pbSignedData, unsigned int &cbSignedData,
               unsigned int dwFlags, unsigned int dwSignAlgId) noexcept;
  int VerifySign(unsigned char *pbSignedData, unsigned int cbSignedData, unsigned char *pbData, unsigned int cbData,
                 unsigned char *pbCert, unsigned int cbCert, unsigned int dwFlags) noexcept;
  int EnvelopData(unsigned char *pbCert, unsigned int cbCert, unsigned char *pbData, unsigned int cbData,
                  unsigned char *pbEnvelopedData, unsigned int &cbEnvelopedData, unsigned int dwEncAlgId,
                  unsigned int dwSignAlgId, unsigned int dwFlags) noexcept;
  int UnEnvelopedData(unsigned char *pbEnvelopedData, unsigned int cbEnvelopedData, unsigned char *pbData,
                      unsigned int &cbData, unsigned char *pbExtra, unsigned int cbExtra) noexcept;
  int ClientHello(unsigned char *pbHello, unsigned int &cbHello, unsigned int dwFlags) noexcept;
  int ClientAuth(unsigned char *pbServerHello, unsigned int cbServerHello, unsigned char *pbAuth,
                 unsigned int &cbAuth) noexcept;
  int ReadCert(unsigned char *pbCert, unsigned int &cbCert, unsigned int dwCertNum) noexcept;
  /* Forwards to the certificate-information component; needs no open token. */
  int GetCertInfo(unsigned char *pbCert, unsigned int cbCert, unsigned int dwInfoType, char *pszInfo,
                  unsigned int &cbInfo) noexcept;
  int VerifyPin(char *pwd) noexcept;
  int ChangePin(char *oldPwd, char *newPwd) noexcept;
  /* Text of code, in the library's code page (GBK unless configured), with
   * its hexadecimal suffix; valid until the next call on this object. */
  char *Err2Str(int code) noexcept;

 private:
  void *hProv;
  char szErrMsg[200];
  int cbErrMsg;
};

/* Returns 42. */
TESSEL_API int fnTessel(void) noexcept;
/* Exported variable, 0; the library never reads or writes it. */
extern TESSEL_API int nTessel;

#endif
